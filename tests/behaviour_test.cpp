// The run's behaviour, case by case: what a run leaves in the file, what it
// says, and how it behaves beside other runs and writers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace fs = std::filesystem;

namespace {

using harness::Child;
using harness::conf_name;
using harness::message;
using harness::Outcome;
using harness::run_tool;
using harness::Scratch;
using harness::shares;
using harness::slurp;
using harness::start;
using harness::status_of;
using harness::write_file;

// A configuration of one short section, ending in a line feed.
const std::string workgroup = "[global]\n   workgroup = WORKGROUP\n";

std::string repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

std::vector<std::string> entries_below(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

enum class Before {
    no_directory,
    no_file,
    file,
    directory_in_its_place,
    dangling_link,
    fifo,
    link_to_dev_null,
    absolute_link,  // to the file, by its absolute name, as configuration management makes them
    dangling_absolute_link  // to a file not there yet, by its absolute name
};

constexpr auto rw_r_r =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
constexpr auto rw_only = fs::perms::owner_read | fs::perms::owner_write;

// Where the dangling link at the configuration's path points.
const std::string link_target = "smb.conf.real";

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

std::vector<Case> cases() {
    const std::string global = "[global]\n   workgroup = WORKGROUP\n   server role = standalone\n";
    const std::string unfinished = "[global]\n   workgroup = WORKGROUP";
    const std::string open_failed = "cannot open " + conf_name + ": ";
    const std::string append_failed = "cannot append to " + conf_name + ": File too large";
    const std::string not_regular = "cannot append to " + conf_name + ": not a regular file";
    Child unprivileged;
    unprivileged.unprivileged = true;
    Child broken_stderr;
    broken_stderr.stderr_broken_pipe = true;
    auto open_files = [](rlim_t limit) {
        Child child;
        child.open_files_limit = limit;
        return child;
    };
    auto with_umask = [](mode_t mask) {
        Child child;
        child.umask = mask;
        return child;
    };
    auto size_limit = [](rlim_t bytes, bool ignore_sigxfsz) {
        Child child;
        child.file_size_limit = bytes;
        child.ignore_sigxfsz = ignore_sigxfsz;
        return child;
    };
    // A limit part way into the sections: the first write stops short at it
    // and the second fails outright.
    const rlim_t half_way = global.size() + 200;

    // A file whose last line needs more line feeds than a run puts: refused,
    // and left as it was.
    auto refused_end = [](const char* name, const std::string& content) {
        return Case{.name = name,
                    .before = Before::file,
                    .content = content,
                    .status = 1,
                    .err = message("cannot append to " + conf_name +
                                   ": its last line is carried on too many times"),
                    .after = content};
    };
    // The administrator's own share of the same name, last in the file: its
    // lines read as the first of the sections, but no killed run left them.
    const std::string own_entrada = global + "[Entrada]\n   path = /srv/entrada\n";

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
         .child = with_umask(0),
         .after = shares(),
         .mode_after = rw_r_r},
        {.name = "creates the file as the umask 077 allows",
         .child = with_umask(077),
         .after = shares(),
         .mode_after = rw_only},
        {.name = "creates the file that a dangling link names",
         .before = Before::dangling_link,
         .after = shares()},
        {.name = "appends through a link with an absolute target",
         .before = Before::absolute_link,
         .content = global,
         .after = global + shares()},
        {.name = "creates the file that a dangling absolute link names",
         .before = Before::dangling_absolute_link,
         .after = shares()},
        {.name = "appends a whole copy after the administrator's own Entrada lines",
         .before = Before::file,
         .content = own_entrada,
         .after = own_entrada + shares()},
        {.name = "appends a whole copy after the administrator's own Entrada header",
         .before = Before::file,
         .content = global + "[Entrada]\n",
         .after = global + "[Entrada]\n" + shares()},
        // 4096 line feeds are the most a run puts first: these need 4097.
        refused_end("refuses a last line of 4096 backslashes without a line feed",
                    global + "   comment = a " + std::string(4096, '\\')),
        refused_end("refuses a last line carried on 4097 times",
                    global + "   comment = a " + std::string(4097, '\\') + "\n"),
        refused_end("refuses a last line of 5000 backslashes", global + std::string(5000, '\\')),
        // A signal the caller blocked before it started the run stays its
        // caller's to have: a run that fails leaves the mask as it found it.
        [&] {
            Case c = refused_end("fails as it says with a signal that its caller blocked pending",
                                 global + std::string(5000, '\\'));
            c.child.blocked_pending = SIGUSR1;
            return c;
        }(),
        {.name = "fails without the directory and creates nothing",
         .before = Before::no_directory,
         .status = 1,
         .err = message("cannot create " + conf_name + ": No such file or directory")},
        {.name = "fails on a directory in the file's place",
         .before = Before::directory_in_its_place,
         .status = 1,
         .err = message(open_failed + "Is a directory")},
        {.name = "refuses a FIFO in the file's place",
         .before = Before::fifo,
         .status = 1,
         .err = message(not_regular)},
        {.name = "refuses a link to a device",
         .before = Before::link_to_dev_null,
         .status = 1,
         .err = message(not_regular)},
        {.name = "names the directory it could not open when out of descriptors",
         .child = open_files(4),
         .status = 1,
         .err = message("cannot open etc/samba: Too many open files")},
        {.name = "exits 1 when its message goes to a pipe nobody reads",
         .before = Before::no_directory,
         .child = broken_stderr,
         .status = 1},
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
        {.name = "removes what it created through a dangling link when the write is cut short",
         .before = Before::dangling_link,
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
    if (c.before == Before::dangling_link) {
        fs::create_symlink(link_target, scratch.conf());
    }
    if (c.before == Before::fifo) {
        ASSERT_EQ(mkfifo(scratch.conf().c_str(), 0644), 0);
    }
    if (c.before == Before::link_to_dev_null) {
        fs::create_symlink("/dev/null", scratch.conf());
    }
    const fs::path absolute_target = fs::absolute(scratch.conf().parent_path() / link_target);
    if (c.before == Before::absolute_link) {
        write_file(absolute_target, c.content, c.mode);
    }
    if (c.before == Before::absolute_link || c.before == Before::dangling_absolute_link) {
        fs::create_symlink(absolute_target, scratch.conf());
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
        // Through the link, where there is one: it must still be a link.
        ASSERT_TRUE(fs::is_regular_file(scratch.conf()));
        const bool through_link = c.before == Before::dangling_link ||
                                  c.before == Before::absolute_link ||
                                  c.before == Before::dangling_absolute_link;
        EXPECT_EQ(fs::is_symlink(scratch.conf()), through_link);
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
    Scratch scratch;
    scratch.put_conf(workgroup);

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
    EXPECT_EQ(slurp(scratch.conf()), workgroup + repeat(shares(), runs));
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
    const Holder holders[] = {
        // As a run in the middle of its write: without waiting, the run
        // would end the line itself and a blank line would follow it.
        {"a writer finishing its last line", workgroup.substr(0, workgroup.size() - 1),
         [](int fd, const fs::path&) { EXPECT_EQ(write(fd, "\n", 1), 1); }, workgroup + shares()},
        // As a run that had created the file and failed: the waiting run
        // would otherwise append to a file that is no longer there.
        {"a writer removing the file", "",
         [](int, const fs::path& conf) { EXPECT_EQ(unlink(conf.c_str()), 0); }, shares()},
        // As an administrator keeping a backup: the run must append to the
        // new file at the path, not to the one renamed away.
        {"a writer renaming the file away and writing a new one", workgroup,
         [](int, const fs::path& conf) {
             fs::rename(conf, conf.string() + ".old");
             write_file(conf, "[global]\n");
         },
         "[global]\n" + shares()},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        Scratch scratch;
        scratch.put_conf(holder.before);
        int writer = open(scratch.conf().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(flock(writer, LOCK_EX), 0);

        int devnull = open("/dev/null", O_WRONLY);
        ASSERT_GE(devnull, 0);
        pid_t pid = start(scratch, {}, {}, devnull, devnull);
        close(devnull);
        EXPECT_TRUE(harness::still_running_after(pid, 300)) << "the run did not wait for the lock";
        holder.meanwhile(writer, scratch.conf());
        close(writer);

        EXPECT_EQ(status_of(pid), 0);
        ASSERT_TRUE(fs::is_regular_file(scratch.conf()));
        EXPECT_EQ(slurp(scratch.conf()), holder.after);
        if (fs::exists(scratch.conf().string() + ".old")) {
            EXPECT_EQ(slurp(scratch.conf().string() + ".old"), holder.before);
        }
    }
}

// 200 runs at once beside a writer that takes the same lock and renames a
// copy of the file over the path, again and again, as careful configuration
// management does: no run gives up, and every run's sections are in the file
// at the path, once.
TEST(Contention, ARewriterThatTakesTheLockMakesNoRunGiveUp) {
    constexpr int runs = 200;
    Scratch scratch;
    scratch.put_conf(workgroup);

    std::atomic<bool> done = false;
    std::atomic<int> rewrites = 0;
    std::thread rewriter([&] {
        const fs::path next = scratch.conf().string() + ".new";
        // Each rewrite once a run has appended since the last, 50 at most:
        // the runs go round because of the rewrites, never because the
        // machine is slow.
        std::uintmax_t size = 0;
        for (int i = 0; i < 20000 && !done && rewrites < 50; ++i) {
            std::error_code error;
            if (fs::file_size(scratch.conf(), error) == size || error) {
                usleep(1000);
                continue;
            }
            const int fd = open(scratch.conf().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) {
                ADD_FAILURE() << "the rewriter cannot lock the file";
                return;
            }
            const std::string bytes = slurp(scratch.conf());
            write_file(next, bytes, rw_r_r);
            fs::rename(next, scratch.conf());
            close(fd);
            size = bytes.size();
            ++rewrites;
            usleep(1000);
        }
    });
    int devnull = open("/dev/null", O_WRONLY);
    ASSERT_GE(devnull, 0);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < runs; ++i) {
        pids.push_back(start(scratch, {}, {}, devnull, err[1]));
    }
    close(devnull);
    close(err[1]);
    const std::string said = harness::read_all(err[0]);
    int failed = 0;
    for (pid_t pid : pids) {
        failed += status_of(pid) != 0 ? 1 : 0;
    }
    done = true;
    rewriter.join();
    EXPECT_EQ(failed, 0) << said;
    EXPECT_GT(rewrites, 0);
    EXPECT_EQ(slurp(scratch.conf()), workgroup + repeat(shares(), runs));
}

volatile std::sig_atomic_t lease_broken = 0;

// A read lease on the file, as a file server's oplocks take: the run waits
// for its holder to give it up, rather than failing at once.
TEST(Lease, RunWaitsForAReadLeaseToBeGivenUp) {
    Scratch scratch;
    scratch.put_conf(workgroup);
    const int holder = open(scratch.conf().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    lease_broken = 0;
    struct sigaction told = {};
    struct sigaction before = {};
    told.sa_handler = [](int) { lease_broken = 1; };
    ASSERT_EQ(sigaction(SIGIO, &told, &before), 0);
    ASSERT_EQ(fcntl(holder, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);

    int devnull = open("/dev/null", O_WRONLY);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = start(scratch, {}, {}, devnull, err[1]);
    close(devnull);
    close(err[1]);
    for (int tries = 0; tries < 500 && lease_broken == 0; ++tries) {
        usleep(10000);
    }
    EXPECT_EQ(lease_broken, 1) << "the run did not ask for the lease";
    // The run is waiting for the lease: it has not given up.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    EXPECT_EQ(fcntl(holder, F_SETLEASE, F_UNLCK), 0);
    close(holder);
    const std::string said = harness::read_all(err[0]);
    EXPECT_EQ(status_of(pid), 0) << said;
    EXPECT_EQ(said, "");
    EXPECT_EQ(slurp(scratch.conf()), workgroup + shares());
    sigaction(SIGIO, &before, nullptr);
}

// A holder that never gives its lease up: the run waits ten seconds at most,
// well within the kernel's lease-break time (45 s by default), and then says
// so, with the file as it was.
TEST(Lease, RunGivesUpOnALeaseNeverGivenUp) {
    Scratch scratch;
    scratch.put_conf(workgroup);
    const int holder = open(scratch.conf().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct sigaction ignored = {};
    struct sigaction before = {};
    ignored.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGIO, &ignored, &before), 0);
    ASSERT_EQ(fcntl(holder, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
    const Outcome outcome = run_tool(scratch);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              message("cannot open " + conf_name + ": Resource temporarily unavailable"));
    close(holder);
    EXPECT_EQ(slurp(scratch.conf()), workgroup);
    sigaction(SIGIO, &before, nullptr);
}

// Runs killed at random moments, on a file that makes the write cross a
// page: a signal that can be caught never leaves part of a copy, and whatever
// SIGKILL leaves, the next run makes whole.
TEST(KilledRuns, LeaveNothingTheNextRunCannotMakeWhole) {
    std::string before = "[global]\n";
    while (before.size() < 4000) {
        before += "   comment = a line of a configuration of four thousand bytes\n";
    }
    before.resize(3999);
    before += "\n";
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> delay_us(0, 1500);
    for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        for (int trial = 0; trial < 100; ++trial) {
            Scratch scratch;
            scratch.put_conf(before);
            int devnull = open("/dev/null", O_WRONLY);
            const pid_t pid = start(scratch, {}, {}, devnull, devnull);
            close(devnull);
            usleep(static_cast<useconds_t>(delay_us(random)));
            kill(pid, signal);
            const int status = status_of(pid);
            const std::string left = slurp(scratch.conf());
            if (signal != SIGKILL) {
                ASSERT_TRUE(left == before || left == before + shares())
                    << "exit " << status << " left " << left.size() - before.size() << " bytes";
                ASSERT_EQ(status == 0, left != before);
            }
            const Outcome next = run_tool(scratch);
            ASSERT_EQ(next.status, 0) << next.err;
            const std::string after = slurp(scratch.conf());
            ASSERT_TRUE(after == before + shares() || after == before + shares() + shares())
                << "the killed run left " << left.size() - before.size() << " bytes";
        }
    }
}

}  // namespace

// A configuration directly in the root directory, as a link may lead there:
// the directory the run syncs is "/" itself. Only root may make a file there.
TEST(Links, AFileDirectlyInTheRootDirectory) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may make a file in /";
    }
    const fs::path target = "/papyrodesk-shares-test." + std::to_string(getpid()) + ".conf";
    for (const bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "a file there" : "no file there yet");
        Scratch scratch;
        scratch.put_conf("");
        fs::remove(scratch.conf());
        fs::remove(target);
        if (exists) {
            write_file(target, "[global]\n");
        }
        fs::create_symlink(target, scratch.conf());
        const Outcome outcome = run_tool(scratch);
        const auto after = harness::contents(target);
        fs::remove(target);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(after, (exists ? "[global]\n" : "") + shares());
    }
}

// The file a link names, where its name is as long as a path may be (PATH_MAX
// with its NUL), and one byte longer: the name the run follows the link to
// must fit, whole, or the run says it is too long and creates nothing, and
// leaves a file that is there as it was.
TEST(Links, ANameAsLongAsAPathMayBe) {
    struct Row {
        const char* name;
        bool absolute;
        std::size_t length;  // of the name the link leads to
        bool fits;
        bool exists = false;
    };
    const Row rows[] = {
        {"a relative target that makes a name of 4095 bytes", false, PATH_MAX - 1, true},
        {"a relative target that makes a name of 4096 bytes", false, PATH_MAX, false},
        {"a relative target that makes a name of 4096 bytes, of a file that is there", false,
         PATH_MAX, false, true},
        {"an absolute target of 4095 bytes, as long as a link may hold", true, PATH_MAX - 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scratch scratch;
        scratch.put_conf("");
        fs::remove(scratch.conf());
        // As the run joins it: the link's own directory, then the target.
        const std::string link_dir = row.absolute ? "" : "etc/samba/";
        const std::string start = row.absolute ? scratch.dir().string() + "/" : "";
        const std::string target = harness::deep_name(start, row.length - link_dir.size());
        const std::string below_scratch =
            row.absolute ? target.substr(start.size()) : link_dir + target;
        ASSERT_TRUE(harness::make_deep_directories(
            scratch.dir(), below_scratch,
            row.exists ? std::optional<std::string>("[global]\n") : std::nullopt));
        fs::create_symlink(target, scratch.conf());

        const Outcome outcome = run_tool(scratch);
        if (row.fits) {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(outcome.err, "");
            EXPECT_EQ(slurp(scratch.conf()), shares());
        } else if (row.exists) {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.err, message("cannot open " + conf_name + ": File name too long"));
            EXPECT_EQ(slurp(scratch.conf()), "[global]\n");
        } else {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.err, message("cannot create " + conf_name + ": File name too long"));
            EXPECT_FALSE(fs::exists(scratch.conf()));
        }
    }
}
