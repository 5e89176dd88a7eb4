// Runs the program as a process, the way an administrator does, and looks at
// what a user sees: the exit status, standard output and error, and the bytes
// of the configuration file.
//
// The build under test writes etc/samba/smb.conf below its working directory,
// so each case gets a scratch directory of its own and nothing touches /etc.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace harness {

namespace fs = std::filesystem;

inline const std::string conf_name = "etc/samba/smb.conf";

// A runaway write fails at this size in milliseconds rather than filling the disk.
constexpr rlim_t default_file_size_limit = 64 << 20;

inline std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The 419 bytes a run must append, kept apart from the program's own table.
inline const std::string& shares() {
    static const std::string bytes = slurp(FIXTURE);
    return bytes;
}

inline void write_file(const fs::path& file, const std::string& bytes,
                       fs::perms mode = fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read) {
    std::ofstream(file, std::ios::binary) << bytes;
    fs::permissions(file, mode);
}

// The file's bytes, or nothing when there is no regular file.
inline std::optional<std::string> contents(const fs::path& file) {
    if (!fs::is_regular_file(file)) {
        return std::nullopt;
    }
    return slurp(file);
}

// Makes the directories of `relative` (a/b/c/) below `base`, however long
// the whole name: one directory at a time, each from the one before.
inline bool make_deep_directories(const fs::path& base, const std::string& relative,
                                  const std::optional<std::string>& file = std::nullopt) {
    int at = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t from = 0;
    for (std::size_t slash = relative.find('/'); at >= 0 && slash != std::string::npos;
         slash = relative.find('/', from)) {
        const std::string name = relative.substr(from, slash - from);
        from = slash + 1;
        if (mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) {
            close(at);
            return false;
        }
        const int below = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(at);
        at = below;
    }
    if (at < 0) {
        return false;
    }
    // And the file at the end, with `file` in it, where one is asked for.
    const int fd = file ? openat(at, relative.substr(from).c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                        : -1;
    const bool made = !file || (fd >= 0 && write(fd, file->data(), file->size()) ==
                                               static_cast<ssize_t>(file->size()));
    if (fd >= 0) {
        close(fd);
    }
    close(at);
    return made;
}

// A name of `length` bytes that starts with `start`: directories of 250
// bytes, then a file name for the rest, which is never longer than a name
// may be (255 bytes), whatever the length of `start`.
inline std::string deep_name(const std::string& start, std::size_t length) {
    std::string name = start;
    while (length - name.size() > 255) {
        name += std::string(250, 'd') + "/";
    }
    return name + std::string(length - name.size(), 'f');
}

class Scratch {
  public:
    Scratch() {
        std::string name = (fs::temp_directory_path() / "papyrodesk-shares-test.XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        }
        dir_ = name;
        // Traversable, so that a run as an unprivileged user fails on the
        // configuration's own rights and not on the way to it.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& dir() const {
        return dir_;
    }
    fs::path conf() const {
        return dir_ / conf_name;
    }
    // The configuration as a case starts from, mode 0644, its directory made.
    void put_conf(const std::string& bytes) const {
        fs::create_directories(conf().parent_path());
        write_file(conf(), bytes);
    }

  private:
    fs::path dir_;
};

// What the child changes about itself before it becomes the program.
struct Child {
    mode_t umask = 022;
    bool unprivileged = false;
    rlim_t file_size_limit = default_file_size_limit;
    bool ignore_sigxfsz = false;
    bool stdout_closed = false;
    bool stderr_closed = false;
    bool stderr_broken_pipe = false;  // a pipe whose reader has gone
    rlim_t open_files_limit = 0;      // 0: as inherited
    int blocked_pending = 0;          // a signal blocked and already sent, as a caller may leave it
    std::vector<std::string> wrapper;  // runs the program, as strace does
    std::string program;               // the build under test, unless a copy is named
    std::vector<std::string> env;      // NAME=VALUE, added to the environment
};

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Starts the program in the scratch directory with the given standard output
// and error. Returns -1 when it cannot fork.
inline pid_t start(const Scratch& scratch, const std::vector<std::string>& args, const Child& child,
                   int out_fd, int err_fd) {
    std::vector<std::string> words = child.wrapper;
    words.push_back(child.program.empty() ? TOOL : child.program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0) {
            setpgid(pid, pid);
        } else {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
        }
        return pid;
    }
    // Its own process group, so that a run that hangs goes with all it started.
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 ||
        chdir(scratch.dir().c_str()) != 0) {
        _exit(126);
    }
    // Only what a run from a shell gets: nothing the test runner left open.
    if (close_range(3, ~0U, 0) != 0) {
        _exit(126);
    }
    if (child.stdout_closed) {
        close(1);
    }
    if (child.stderr_closed) {
        close(2);
    }
    if (child.stderr_broken_pipe) {
        int broken[2];
        if (pipe(broken) != 0 || close(broken[0]) != 0 || dup2(broken[1], 2) < 0) {
            _exit(126);
        }
        close(broken[1]);
    }
    if (child.open_files_limit != 0) {
        rlimit files{child.open_files_limit, child.open_files_limit};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
            _exit(126);
        }
    }
    if (child.blocked_pending != 0) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, child.blocked_pending);
        if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0 || raise(child.blocked_pending) != 0) {
            _exit(126);
        }
    }
    umask(child.umask);
    signal(SIGXFSZ, child.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    rlimit limit{child.file_size_limit, child.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(126);
    }
    if (child.unprivileged && geteuid() == 0) {
        const gid_t nogroup = 65534;
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(nobody) != 0) {
            _exit(126);
        }
    }
    for (const std::string& setting : child.env) {
        const auto equals = setting.find('=');
        setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
    execv(argv[0], argv.data());
    _exit(127);
}

inline int decode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int status_of(pid_t pid) {
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return decode(status);
}

inline std::string read_all(int fd) {
    std::string bytes;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            bytes.append(chunk, static_cast<size_t>(got));
        }
    }
    close(fd);
    return bytes;
}

inline Outcome run_tool(const Scratch& scratch, const std::vector<std::string>& args = {},
                        const Child& child = {}) {
    // Close-on-exec, so that the program sees only the descriptors it would
    // see in production.
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    pid_t pid = start(scratch, args, child, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    Outcome outcome;
    outcome.out = read_all(out[0]);
    outcome.err = read_all(err[0]);
    outcome.status = status_of(pid);
    return outcome;
}

// Whether pid is still running after `ms` milliseconds: a run waiting for a
// lock asks for it again in pauses, and so is in no list of waiters.
inline bool still_running_after(pid_t pid, int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    siginfo_t info{};
    return !(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid);
}

// A test that cannot run on this machine skips itself, except under CI,
// which must run every test (tests/report.sh says the same for the scripts).
inline bool must_run() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// In a test's body or SetUp: skips it, or fails it under CI, saying why.
#define HARNESS_SKIP_UNLESS_CI(why) \
    do {                            \
        if (harness::must_run()) {  \
            FAIL() << (why);        \
        }                           \
        GTEST_SKIP() << (why);      \
    } while (false)

inline std::string message(const std::string& text) {
    return "papyrodesk-shares: " + text + "\n";
}

}  // namespace harness
