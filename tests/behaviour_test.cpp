// Runs the program as a process, the way an administrator does, and looks at
// what a user sees: the exit status, standard output and error, and the bytes
// and mode of the configuration file.
//
// The build under test writes etc/samba/smb.conf below its working directory,
// so each case gets a scratch directory of its own and nothing touches /etc.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

namespace fs = std::filesystem;

namespace {

const std::string conf_name = "etc/samba/smb.conf";

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The 419 bytes a run must append, kept apart from the program's own table.
const std::string& shares() {
    static const std::string bytes = slurp(FIXTURE);
    return bytes;
}

std::string repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// What the child changes about itself before it becomes the program.
struct Child {
    mode_t umask = 022;
    bool unprivileged = false;
    std::optional<rlim_t> file_size_limit;
    bool ignore_sigxfsz = false;
    std::string program;  // the build under test, unless a copy is named
};

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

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

  private:
    fs::path dir_;
};

std::string read_all(int fd) {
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

pid_t start(const Scratch& scratch, const std::vector<std::string>& args, const Child& child,
            int out_fd, int err_fd) {
    const std::string tool = child.program.empty() ? TOOL : child.program;
    std::vector<std::string> words{tool};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 ||
        chdir(scratch.dir().c_str()) != 0) {
        _exit(126);
    }
    umask(child.umask);
    signal(SIGXFSZ, child.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    if (child.file_size_limit) {
        rlimit limit{*child.file_size_limit, *child.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(126);
        }
    }
    if (child.unprivileged && geteuid() == 0) {
        const gid_t nogroup = 65534;
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(nobody) != 0) {
            _exit(126);
        }
    }
    execv(argv[0], argv.data());
    _exit(127);
}

int status_of(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Outcome run_tool(const Scratch& scratch, const std::vector<std::string>& args = {},
                 const Child& child = {}) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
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

void write_file(const fs::path& file, const std::string& bytes, fs::perms mode) {
    std::ofstream(file, std::ios::binary) << bytes;
    fs::permissions(file, mode);
}

std::vector<std::string> entries_below(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

enum class Before { no_directory, no_file, file, directory_in_its_place };

constexpr auto rw_r_r =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
constexpr auto rw_only = fs::perms::owner_read | fs::perms::owner_write;

struct Case {
    const char* name;
    Before before = Before::no_file;
    std::string content;      // of the file, when there is one
    fs::perms mode = rw_r_r;  // of the file, when there is one
    std::vector<std::string> args;
    Child child;
    int runs = 1;
    int status = 0;
    std::string err;                   // the whole of standard error
    std::optional<std::string> after;  // the file's bytes afterwards; none: no file
    std::optional<fs::perms> mode_after;
};

// gtest names a case by its description rather than by its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string message(const std::string& text) {
    return "papyrodesk-shares: " + text + "\n";
}

std::vector<Case> cases() {
    const std::string global = "[global]\n   workgroup = WORKGROUP\n   server role = standalone\n";
    const std::string unfinished = "[global]\n   workgroup = WORKGROUP";
    const std::string open_failed = "cannot open " + conf_name + " for appending: ";
    const std::string append_failed = "cannot append to " + conf_name + ": File too large";
    Child unprivileged;
    unprivileged.unprivileged = true;
    Child open_umask;
    open_umask.umask = 0;
    auto size_limit = [](rlim_t bytes, bool ignore_sigxfsz) {
        Child child;
        child.file_size_limit = bytes;
        child.ignore_sigxfsz = ignore_sigxfsz;
        return child;
    };
    // A limit part way into the sections: the first write stops short at it
    // and the second fails outright.
    const rlim_t half_way = global.size() + 200;

    return {
        {.name = "creates a missing file with the four sections",
         .after = shares(),
         .mode_after = rw_r_r},
        {.name = "keeps an existing configuration byte for byte",
         .before = Before::file,
         .content = global,
         .after = global + shares()},
        {.name = "appends to an empty file with nothing in front",
         .before = Before::file,
         .content = "",
         .after = shares()},
        {.name = "ends an unfinished last line before the first section",
         .before = Before::file,
         .content = unfinished,
         .after = unfinished + "\n" + shares()},
        {.name = "appends the sections again on a second run",
         .before = Before::file,
         .content = global,
         .runs = 2,
         .after = global + shares() + shares()},
        {.name = "ignores arguments",
         .args = {"--help", "-n", "/tmp/elsewhere.conf"},
         .after = shares()},
        {.name = "keeps the mode of an existing file",
         .before = Before::file,
         .content = global,
         .mode = rw_only,
         .after = global + shares(),
         .mode_after = rw_only},
        {.name = "creates the file writable by its owner only under umask 000",
         .child = open_umask,
         .after = shares(),
         .mode_after = rw_r_r},
        {.name = "fails without the directory and creates nothing",
         .before = Before::no_directory,
         .status = 1,
         .err = message(open_failed + "No such file or directory")},
        {.name = "fails on a directory in the file's place",
         .before = Before::directory_in_its_place,
         .status = 1,
         .err = message(open_failed + "Is a directory")},
        {.name = "fails without the right to write and leaves the file alone",
         .before = Before::file,
         .content = global,
         .child = unprivileged,
         .status = 1,
         .err = message(open_failed + "Permission denied"),
         .after = global},
        {.name = "takes back a write cut short by a file-size limit",
         .before = Before::file,
         .content = global,
         .child = size_limit(half_way, true),
         .status = 1,
         .err = message(append_failed),
         .after = global},
        {.name = "takes back a cut-short write even where SIGXFSZ would kill it",
         .before = Before::file,
         .content = global,
         .child = size_limit(half_way, false),
         .status = 1,
         .err = message(append_failed),
         .after = global},
        {.name = "writes nothing when the file is already at its size limit",
         .before = Before::file,
         .content = global,
         .child = size_limit(global.size(), true),
         .status = 1,
         .err = message(append_failed),
         .after = global},
        {.name = "removes a file it created when the write is cut short",
         .child = size_limit(200, true),
         .status = 1,
         .err = message(append_failed)},
    };
}

class Run : public ::testing::TestWithParam<Case> {};

TEST_P(Run, LeavesTheFileAsExpected) {
    const Case& c = GetParam();
    Scratch scratch;
    if (c.before != Before::no_directory) {
        fs::create_directories(scratch.conf().parent_path());
    }
    if (c.before == Before::directory_in_its_place) {
        fs::create_directory(scratch.conf());
    }
    if (c.before == Before::file) {
        write_file(scratch.conf(), c.content, c.mode);
        if (c.child.unprivileged && geteuid() != 0) {
            fs::permissions(scratch.conf(), fs::perms::owner_read | fs::perms::group_read);
        }
    }
    // The build tree may lie where an unprivileged user cannot reach it (a
    // clone below /root), so that user runs a copy from the scratch directory.
    Child child = c.child;
    if (child.unprivileged) {
        child.program = (scratch.dir() / "papyrodesk-shares").string();
        fs::copy_file(TOOL, child.program);
    }
    const auto entries_before = entries_below(scratch.dir());

    for (int i = 0; i < c.runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        Outcome outcome = run_tool(scratch, c.args, child);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
    }

    if (c.after) {
        ASSERT_TRUE(fs::is_regular_file(scratch.conf()));
        EXPECT_EQ(slurp(scratch.conf()), *c.after);
    } else {
        EXPECT_FALSE(fs::exists(scratch.conf()) && fs::is_regular_file(scratch.conf()));
    }
    if (c.mode_after) {
        EXPECT_EQ(fs::status(scratch.conf()).permissions(), *c.mode_after);
    }
    if (c.status != 0) {
        EXPECT_EQ(entries_below(scratch.dir()), entries_before) << "a failed run left something";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Run, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// Runs at the same moment must each leave their sections whole: the file
// holds exactly one intact copy per run, one after another.
TEST(ConcurrentRuns, LeaveWholeCopiesOnly) {
    constexpr int runs = 48;
    const std::string global = "[global]\n   workgroup = WORKGROUP\n";
    Scratch scratch;
    fs::create_directories(scratch.conf().parent_path());
    write_file(scratch.conf(), global, rw_r_r);

    int devnull = open("/dev/null", O_WRONLY);
    ASSERT_GE(devnull, 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < runs; ++i) {
        pids.push_back(start(scratch, {}, {}, devnull, devnull));
    }
    close(devnull);
    for (pid_t pid : pids) {
        EXPECT_EQ(status_of(pid), 0);
    }
    EXPECT_EQ(slurp(scratch.conf()), global + repeat(shares(), runs));
}

// Whether pid waits for a file lock, as the kernel lists it in /proc/locks;
// gives up once pid has exited or after a few seconds.
bool waits_for_lock(pid_t pid) {
    const std::string waiter = " " + std::to_string(pid) + " ";
    for (int tries = 0; tries < 1000; ++tries) {
        std::ifstream locks("/proc/locks");
        for (std::string entry; std::getline(locks, entry);) {
            if (entry.find("->") != std::string::npos && entry.find(waiter) != std::string::npos) {
                return true;
            }
        }
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            return false;
        }
        usleep(10000);
    }
    return false;
}

// Another writer holds the lock while the run starts, and changes the file
// before it lets go. The run must wait for it and then work on what the
// writer left, not on what it saw first.
struct Holder {
    const char* name;
    std::string before;
    void (*meanwhile)(int fd, const fs::path& conf);
    std::string after;
};

TEST(LockedFile, RunWaitsForTheWriterHoldingIt) {
    const std::string global = "[global]\n   workgroup = WORKGROUP\n";
    const Holder holders[] = {
        // As a run in the middle of its write: without waiting, the run
        // would end the line itself and a blank line would follow it.
        {"a writer finishing its last line", global.substr(0, global.size() - 1),
         [](int fd, const fs::path&) { EXPECT_EQ(write(fd, "\n", 1), 1); }, global + shares()},
        // As a run that had created the file and failed: the waiting run
        // would otherwise append to a file that is no longer there.
        {"a writer removing the file", "",
         [](int, const fs::path& conf) { EXPECT_EQ(unlink(conf.c_str()), 0); }, shares()},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        Scratch scratch;
        fs::create_directories(scratch.conf().parent_path());
        write_file(scratch.conf(), holder.before, rw_r_r);
        int writer = open(scratch.conf().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(flock(writer, LOCK_EX), 0);

        int devnull = open("/dev/null", O_WRONLY);
        ASSERT_GE(devnull, 0);
        pid_t pid = start(scratch, {}, {}, devnull, devnull);
        close(devnull);
        EXPECT_TRUE(waits_for_lock(pid)) << "the run did not wait for the lock";
        holder.meanwhile(writer, scratch.conf());
        close(writer);

        EXPECT_EQ(status_of(pid), 0);
        ASSERT_TRUE(fs::is_regular_file(scratch.conf()));
        EXPECT_EQ(slurp(scratch.conf()), holder.after);
    }
}

}  // namespace
