// Every system call of a run, made to fail in turn: strace injects one error
// (or a SIGKILL) at one call per run, and each run gets one verdict on what it
// printed, how it exited and what it left in the file.
//
// The calls come from a clean trace of the same run, so a call added to the
// program is covered without touching this test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace fs = std::filesystem;

namespace {

using harness::Child;
using harness::contents;
using harness::Scratch;
using harness::shares;
using harness::slurp;

// How long one run may take before it counts as hung.
constexpr auto run_deadline = std::chrono::seconds(30);

const std::string global = "[global]\n   workgroup = WORKGROUP\n";

// A file the run starts from.
struct Start {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string line_feeds;              // that a run puts before the sections
    bool stderr_closed = false;
};

const Start starts[] = {
    {"no file", std::nullopt, ""},
    {"a file ending in a line feed", global, ""},
    {"a file ending without one", "[global]\n   workgroup = WORKGROUP", "\n"},
    // Then a message that went to descriptor 2 could land in the file.
    {"a file ending in a line feed, standard error closed", global, "", true},
    // Read back two pages to where that line starts, then forwards: every
    // one of those reads may fail too.
    {"a last line carried on over two pages",
     global + "   comment = " + std::string(2 * 4096, 'c') + "\\", "\n\n"},
    // Read back two pages to where the first of them starts, once, then only
    // the last forwards.
    {"comment lines ending in backslashes over two pages",
     global +
         [] {
             std::string lines;
             while (lines.size() < 2 * 4096) {
                 lines += "   # carried on \\\n";
             }
             return lines;
         }(),
     ""},
};

struct Fault {
    const char* name;
    std::string inject;  // strace's words after "error=" or "signal="
    bool is_signal = false;
};

const Fault faults[] = {
    {"EIO", "EIO"},       {"ENOSPC", "ENOSPC"}, {"EDQUOT", "EDQUOT"},         {"EINTR", "EINTR"},
    {"ENOLCK", "ENOLCK"}, {"EPERM", "EPERM"},   {"SIGKILL", "SIGKILL", true},
};

// One call of a clean run: its name and which call of that name it is.
struct Call {
    std::string name;
    int occurrence;
    bool before_main;  // made by the dynamic loader or the C library's start-up
};

void prepare(const Scratch& scratch, const Start& start) {
    fs::create_directories(scratch.conf().parent_path());
    if (start.content) {
        harness::write_file(scratch.conf(), *start.content);
    }
}

// Puts a new file of these bytes in the place of the configuration, as an
// editor or configuration management does: written beside it, renamed over.
void rename_over(const Scratch& scratch, const std::string& bytes) {
    const fs::path next = scratch.conf().string() + ".new";
    harness::write_file(next, bytes);
    fs::rename(next, scratch.conf());
}

Child child_for(const Start& start, std::vector<std::string> wrapper) {
    Child child;
    child.stderr_closed = start.stderr_closed;
    child.wrapper = std::move(wrapper);
    return child;
}

std::string strace() {
    for (const char* dir : {"/usr/bin", "/bin"}) {
        std::string path = std::string(dir) + "/strace";
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

// Whether strace can trace here; where ptrace is not allowed it cannot.
std::string why_not_traceable() {
    if (strace().empty()) {
        return "strace is not installed";
    }
    Scratch scratch;
    harness::Outcome outcome = harness::run_tool(
        scratch, {}, child_for(starts[0], {strace(), "-qq", "-o", "/dev/null", "/bin/true"}));
    if (outcome.status != 0) {
        return "strace cannot trace here (ptrace not allowed?): " + outcome.err;
    }
    return "";
}

// The calls of a clean run from this start, in order, and the file it leaves.
std::vector<Call> clean_trace(const Start& start, std::string* trace_text = nullptr) {
    Scratch scratch;
    prepare(scratch, start);
    const fs::path trace = scratch.dir() / "trace";
    harness::Outcome outcome = harness::run_tool(
        scratch, {}, child_for(start, {strace(), "-f", "-qq", "-o", trace.string()}));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(contents(scratch.conf()), start.content.value_or("") + start.line_feeds + shares());

    // "PID name(arguments) = result"; a run's own calls start with the
    // first thing main does, which is to ignore SIGXFSZ.
    static const std::regex line(R"(^\d+ +([a-z0-9_]+)\((.*)$)");
    std::map<std::string, int> seen;
    std::vector<Call> calls;
    bool in_main = false;
    std::string text = slurp(trace);
    if (trace_text != nullptr) {
        *trace_text = text;
    }
    std::istringstream lines(text);
    for (std::string entry; std::getline(lines, entry);) {
        std::smatch match;
        if (!std::regex_match(entry, match, line)) {
            continue;
        }
        const std::string name = match[1];
        if (name == "rt_sigaction" && match[2].str().starts_with("SIGXFSZ")) {
            in_main = true;
        }
        calls.push_back({name, ++seen[name], !in_main});
    }
    EXPECT_TRUE(in_main) << "the trace never reached main:\n" << text;
    return calls;
}

struct Row {
    const Start* start;
    Call call;
    const Fault* fault;
    // A second error, at a later call: one the run makes while it takes
    // back what the first left, so that the take-back's own failures are
    // reached too.
    std::optional<Call> then{};
};

// The calls with which a run takes back what it did, and how many calls of
// the same name after the first fault each may come. Older C libraries make
// both fstat and lstat a newfstatat; newer ones call fstat itself.
const std::vector<std::pair<std::string, int>> take_back_calls = {
    {"fstat", 1},   {"newfstatat", 1}, {"newfstatat", 2},
    {"pread64", 1}, {"ftruncate", 1},  {"unlink", 1}};

// What a run's line says it could not do when the call of that name failed.
const std::map<std::string, std::string> doing_at = {{"rt_sigaction", "ignore SIG"},
                                                     {"openat", "(open|create) "},
                                                     {"readlink", "(open|create) "},
                                                     {"flock", "lock "},
                                                     {"fstat", "stat "},
                                                     {"newfstatat", "stat "},
                                                     {"pread64", "read "},
                                                     {"rt_sigprocmask", "hold the signals for "},
                                                     {"writev", "append to "},
                                                     {"lseek", "append to "},
                                                     {"fsync", "sync "},
                                                     {"close", "close "}};

// strace's words for injecting at these calls of one name.
std::string when(int first, std::optional<int> second) {
    if (!second) {
        return std::to_string(first);
    }
    // Every `step`-th call from the first on: no call of the name follows
    // the second in a run that is giving up.
    return std::to_string(first) + "+" + std::to_string(*second - first);
}

std::vector<std::string> injections(const Row& row) {
    const std::string what =
        (row.fault->is_signal ? "signal=" : "error=") + row.fault->inject + ":when=";
    if (row.then && row.then->name == row.call.name) {
        return {"-e", "inject=" + row.call.name + ":" + what +
                          when(row.call.occurrence, row.then->occurrence)};
    }
    std::vector<std::string> words = {
        "-e", "inject=" + row.call.name + ":" + what + when(row.call.occurrence, std::nullopt)};
    if (row.then) {
        words.insert(words.end(), {"-e", "inject=" + row.then->name + ":error=EIO:when=" +
                                             std::to_string(row.then->occurrence)});
    }
    return words;
}

struct Result {
    bool hung = false;
    int status = -1;
    std::string out;
    std::string err;
    std::optional<std::string> file;
};

// A run under way: its scratch directory and its process group.
struct Running {
    Row row;
    std::unique_ptr<Scratch> scratch;
    pid_t pid = -1;
    std::chrono::steady_clock::time_point deadline;
};

Running launch(const Row& row) {
    Running running{row, std::make_unique<Scratch>(), -1, {}};
    prepare(*running.scratch, *row.start);
    std::vector<std::string> wrapper = {strace(), "-f", "-qq", "-o", "/dev/null"};
    for (std::string& word : injections(row)) {
        wrapper.push_back(std::move(word));
    }
    int out = open((running.scratch->dir() / "out").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((running.scratch->dir() / "err").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0 && err >= 0) {
        running.pid = harness::start(*running.scratch, {},
                                     child_for(*row.start, std::move(wrapper)), out, err);
    } else {
        ADD_FAILURE() << "cannot open the run's output files";
    }
    close(out);
    close(err);
    running.deadline = std::chrono::steady_clock::now() + run_deadline;
    return running;
}

// Collects a run that has ended, or ends one past its deadline.
std::optional<Result> collect(Running& running) {
    int status = 0;
    pid_t done = running.pid < 0 ? running.pid : waitpid(running.pid, &status, WNOHANG);
    Result result;
    if (done == 0) {
        if (std::chrono::steady_clock::now() < running.deadline) {
            return std::nullopt;
        }
        kill(-running.pid, SIGKILL);
        waitpid(running.pid, &status, 0);
        result.hung = true;
    }
    result.status = done < 0 ? -1 : harness::decode(status);
    result.out = slurp(running.scratch->dir() / "out");
    result.err = slurp(running.scratch->dir() / "err");
    result.file = contents(running.scratch->conf());
    return result;
}

bool is_restartable(const std::string& call) {
    // On Linux a close is final, whatever it returns, and the signal calls
    // never wait, so a signal cannot interrupt them.
    return call != "close" && !call.starts_with("rt_sig");
}

int errno_named(const std::string& name) {
    static const std::map<std::string, int> numbers = {{"EIO", EIO},       {"ENOSPC", ENOSPC},
                                                       {"EDQUOT", EDQUOT}, {"EINTR", EINTR},
                                                       {"ENOLCK", ENOLCK}, {"EPERM", EPERM}};
    return numbers.at(name);
}

// The one verdict on a run. Returns the remark that ended its message, if any.
std::string judge(const Row& row, const Result& result) {
    const Start& start = *row.start;
    const std::optional<std::string>& before = start.content;
    const std::string added = start.line_feeds + shares();
    const std::string after = before.value_or("") + added;
    const bool as_before = result.file == before;

    if (result.hung) {
        ADD_FAILURE() << "the run hung";
        return "";
    }
    if (row.fault->is_signal) {
        // Killed: as it was, or whole. A run killed after it created the file
        // and before it wrote leaves it empty.
        EXPECT_TRUE(as_before || result.file == after || (!before && result.file == ""))
            << "a killed run left: " << result.file.value_or("(no file)");
        return "";
    }
    if (result.status == 0) {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.file, after);
        return "";
    }
    if (row.call.before_main) {
        // The loader gave up before the program could touch the file.
        EXPECT_TRUE(as_before) << "exit " << result.status << ", the file is now "
                               << result.file.value_or("(no file)");
        return "";
    }
    EXPECT_FALSE(row.fault->inject == "EINTR" && is_restartable(row.call.name))
        << "an interrupted call was not restarted: " << result.err;
    EXPECT_EQ(result.out, "");
    if (start.stderr_closed) {
        EXPECT_EQ(result.status == 1, as_before) << "exit " << result.status;
        EXPECT_TRUE(as_before || result.file == after)
            << "exit " << result.status << ", the file is now "
            << result.file.value_or("(no file)");
        return "";
    }

    static const std::regex one_line(R"(papyrodesk-shares: cannot [^\n]+: [^\n]+\n)");
    EXPECT_TRUE(std::regex_match(result.err, one_line)) << "not one line: " << result.err;
    // The line names the failure that was made, in the system's own words:
    // the first, or the second where the run could pass over the first (a
    // close of what it had only read).
    auto names = [&](const Call& call, const std::string& error) {
        const auto doing = doing_at.find(call.name);
        return result.err.find(std::string(": ") + std::strerror(errno_named(error))) !=
                   std::string::npos &&
               (doing == doing_at.end() ||
                std::regex_search(result.err,
                                  std::regex("^papyrodesk-shares: cannot " + doing->second)));
    };
    EXPECT_TRUE(names(row.call, row.fault->inject) || (row.then && names(*row.then, "EIO")))
        << "the line does not name the failure: " << result.err;
    static const std::regex remark(R"(.*( \(([^()]*)\))\n$)");
    std::smatch said;
    if (!std::regex_match(result.err, said, remark)) {
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(as_before) << "the file changed, and the message does not say so: "
                               << result.err << "the file is now "
                               << result.file.value_or("(no file)");
        return "";
    }
    // What the remark says is left must be what is left.
    EXPECT_EQ(result.status, 2) << result.err;
    const std::string what = said[2];
    static const std::regex bytes_left(
        R"(the (\d+) bytes it had appended at offset (\d+) could not be taken back)");
    std::smatch count;
    if (std::regex_match(what, count, bytes_left)) {
        auto n = std::stoul(count[1]);
        EXPECT_LE(n, added.size()) << result.err;
        EXPECT_EQ(std::stoul(count[2]), before.value_or("").size()) << result.err;
        EXPECT_EQ(result.file, before.value_or("") + added.substr(0, std::min(n, added.size())))
            << result.err;
        return "the N bytes it had appended could not be taken back";
    } else if (what == "an empty file was left in its place") {
        EXPECT_TRUE(!before && result.file == "") << result.err;
    } else if (what == "the file it had created was left in place") {
        EXPECT_TRUE(!before && result.file.has_value()) << result.err;
    } else {
        ADD_FAILURE() << "a remark this test does not know: " << result.err;
    }
    return what;
}

std::string describe(const Row& row) {
    std::string text = row.start->name + std::string(", ") + row.fault->name + " at " +
                       row.call.name + " #" + std::to_string(row.call.occurrence) +
                       (row.call.before_main ? " (before main)" : "");
    if (row.then) {
        text += ", then EIO at " + row.then->name + " #" + std::to_string(row.then->occurrence);
    }
    return text;
}

// Where ptrace is not allowed these tests skip themselves, except under CI.
class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = why_not_traceable(); !why.empty()) {
            HARNESS_SKIP_UNLESS_CI(why);
        }
    }
};

TEST_F(Faults, EveryCallOfARunFailsCleanly) {
    std::vector<Row> rows;
    const Fault& eio = faults[0];
    for (const Start& start : starts) {
        const std::vector<Call> calls = clean_trace(start);
        std::map<std::string, int> seen;
        for (const Call& call : calls) {
            ++seen[call.name];
            if (call.before_main || call.name == "exit_group") {
                continue;
            }
            for (const auto& [name, after] : take_back_calls) {
                rows.push_back({&start, call, &eio, Call{name, seen[name] + after, false}});
            }
        }
        for (const Call& call : calls) {
            for (const Fault& fault : faults) {
                // The process ends in exit_group, which never returns and so
                // cannot fail; what the C library does when told it failed
                // (some versions crash) says nothing about the run.
                if (!fault.is_signal && call.name == "exit_group") {
                    continue;
                }
                rows.push_back({&start, call, &fault});
            }
        }
    }
    ASSERT_FALSE(rows.empty());

    // The runs go in parallel, a few per core, each with its own deadline.
    const std::size_t parallel = 4 * std::max(1u, std::thread::hardware_concurrency());
    std::set<std::string> remarks;
    std::vector<Running> running;
    std::size_t next = 0;
    while (next < rows.size() || !running.empty()) {
        while (next < rows.size() && running.size() < parallel) {
            running.push_back(launch(rows[next++]));
        }
        bool any_done = false;
        for (auto it = running.begin(); it != running.end();) {
            if (std::optional<Result> result = collect(*it)) {
                SCOPED_TRACE(describe(it->row));
                remarks.insert(judge(it->row, *result));
                it = running.erase(it);
                any_done = true;
            } else {
                ++it;
            }
        }
        if (!any_done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::cout << rows.size() << " faulty runs judged\n";
    // Each thing a failed run may leave was left, and said truly, at least once.
    for (const char* remark :
         {"the N bytes it had appended could not be taken back",
          "an empty file was left in its place", "the file it had created was left in place"}) {
        EXPECT_EQ(remarks.count(remark), 1U) << "no run ended with \"(" << remark << ")\"";
    }
}

// A file is on disk only once its directory entry is, and the run that
// created the file may not have synced it yet: every run syncs the directory.
TEST_F(Faults, EveryRunSyncsTheDirectory) {
    for (const Start& start : {starts[0], starts[1]}) {
        SCOPED_TRACE(start.name);
        std::string trace;
        clean_trace(start, &trace);
        std::smatch opened;
        static const std::regex directory(
            R"(openat\(AT_FDCWD, "etc/samba", [^)]*O_DIRECTORY[^)]*\) = (\d+))");
        ASSERT_TRUE(std::regex_search(trace, opened, directory)) << trace;
        EXPECT_NE(trace.find("fsync(" + opened[1].str() + ")"), std::string::npos) << trace;
    }
}

// A last line carried on further back than the last piece, or comment lines
// ending in backslashes, are read back to where the reading starts once, as
// the plan is made: the check after the write reads the last piece and the
// run's bytes in one read, and makes no plan again, for a file of ordinary
// lines nor for these.
TEST_F(Faults, TheEndIsReadBackOnceAfterTheWrite) {
    for (const Start& start : {starts[1], starts[4], starts[5]}) {
        SCOPED_TRACE(start.name);
        std::string trace;
        clean_trace(start, &trace);
        const std::size_t wrote = trace.find(" writev(");
        ASSERT_NE(wrote, std::string::npos);
        int reads = 0;
        for (std::size_t at = trace.find(" pread64(", wrote); at != std::string::npos;
             at = trace.find(" pread64(", at + 1)) {
            ++reads;
        }
        EXPECT_EQ(reads, 1);
    }
}

// A clean run takes its steps in the order the run's contract gives, and
// holds what each step says it holds: the lease from the lock to the write
// and again for the check, the signals from before the write, the file
// until the commit closes it.
TEST_F(Faults, ARunTakesItsStepsInTheOrderItsContractSays) {
    std::string trace;
    clean_trace(starts[1], &trace);
    static const std::vector<std::pair<std::regex, std::string>> steps = {
        {std::regex(R"(^\d+ +openat\(AT_FDCWD, "etc/samba/smb.conf",)"), "open the file"},
        {std::regex(R"(^\d+ +flock\(\d+, LOCK_EX)"), "lock it"},
        {std::regex(R"(^\d+ +fcntl\(\d+, F_SETLEASE, F_WRLCK\))"), "lease it"},
        {std::regex(R"(^\d+ +pread64\()"), "read its end"},
        {std::regex(R"(^\d+ +rt_sigprocmask\(SIG_BLOCK)"), "hold the signals"},
        {std::regex(R"(^\d+ +writev\()"), "write"},
        {std::regex(R"(^\d+ +fcntl\(\d+, F_SETLEASE, F_UNLCK\))"), "give the lease up"},
        {std::regex(R"(^\d+ +fsync\()"), "sync"},
        {std::regex(R"(^\d+ +openat\(AT_FDCWD, "etc/samba", )"), "open the directory"},
        {std::regex(R"(^\d+ +close\()"), "close"},
    };
    std::vector<std::string> taken;
    std::istringstream lines(trace);
    bool in_main = false;
    for (std::string entry; std::getline(lines, entry);) {
        in_main = in_main || entry.find("rt_sigaction(SIGXFSZ") != std::string::npos;
        for (const auto& [call, step] : steps) {
            if (in_main && std::regex_search(entry, call)) {
                taken.push_back(step);
            }
        }
    }
    // /dev/null, opened and closed as the process settles, comes first.
    const std::vector<std::string> contract = {
        "close",        "open the file",      "lock it", "lease it",
        "read its end", "hold the signals",   "write",   "give the lease up",
        "sync",         "open the directory", "sync",    "close",
        "lease it",     "read its end",       "close"};
    EXPECT_EQ(taken, contract) << trace;
}

// Waits, a few seconds at most, until the file at `path` holds `size` bytes.
bool grows_to(const fs::path& path, std::uintmax_t size) {
    for (int tries = 0; tries < 1000; ++tries) {
        std::error_code error;
        if (fs::file_size(path, error) == size && !error) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A run under strace with the given injections, its standard output and
// error going to one pipe whose reading end is `said`.
pid_t start_injected(const Scratch& scratch, const std::vector<std::string>& injections, int& said,
                     const fs::path& trace = "/dev/null", const std::string& program = "",
                     const std::vector<std::string>& args = {}) {
    Child child;
    child.program = program;
    child.wrapper = {strace(), "-f", "-qq", "-o", trace.string()};
    for (const std::string& injection : injections) {
        child.wrapper.insert(child.wrapper.end(), {"-e", injection});
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return -1;
    }
    const pid_t pid = harness::start(scratch, args, child, out[1], out[1]);
    close(out[1]);
    said = out[0];
    return pid;
}

// A descriptor on the file that this process holds while it lives: the
// kernel gives the run no lease then, and a writer that takes no lock can
// change the file while the run is held up.
class LeaseRefused {
  public:
    explicit LeaseRefused(const fs::path& conf) : fd_(open(conf.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << std::strerror(errno);
    }
    ~LeaseRefused() {
        close(fd_);
    }
    LeaseRefused(const LeaseRefused&) = delete;
    LeaseRefused& operator=(const LeaseRefused&) = delete;

  private:
    int fd_;
};

// Whether an open of the file that must not wait is refused, as the kernel
// refuses it while another process holds a lease on the file.
bool opens_wait(const fs::path& conf, int flags) {
    const int fd = open(conf.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// Run A creates the missing file and, held up before it takes the lock,
// lets run B append and finish; then A fails. A must take back only its own
// bytes: B's sections, which B reported on disk, stay. And where another
// program then empties the file while A syncs, the file is still not A's to
// remove: another wrote in it before A locked it.
TEST_F(Faults, FailedCreatorKeepsAnotherRunsSections) {
    for (const bool emptied : {false, true}) {
        SCOPED_TRACE(emptied ? "the file emptied while run A syncs" : "run B's sections kept");
        Scratch scratch;
        prepare(scratch, starts[0]);
        int a_out = -1;
        const pid_t a =
            start_injected(scratch,
                           {"inject=flock:delay_enter=3000000",
                            emptied ? "inject=fsync:error=EIO:delay_enter=2000000:when=1"
                                    : "inject=fsync:error=EIO:when=1"},
                           a_out);
        ASSERT_GT(a, 0);
        ASSERT_TRUE(grows_to(scratch.conf(), 0)) << "run A did not create the file";

        const harness::Outcome b = harness::run_tool(scratch);
        EXPECT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(contents(scratch.conf()), shares());
        if (emptied) {
            ASSERT_TRUE(grows_to(scratch.conf(), 2 * shares().size())) << "run A did not write";
            ASSERT_EQ(truncate(scratch.conf().c_str(), 0), 0) << std::strerror(errno);
        }

        const std::string a_said = harness::read_all(a_out);
        EXPECT_EQ(harness::status_of(a), 2);
        EXPECT_EQ(a_said, harness::message("cannot sync " + harness::conf_name +
                                           ": Input/output error (the file it had created was "
                                           "left in place)"));
        EXPECT_EQ(contents(scratch.conf()), emptied ? "" : shares()) << "run B's sections are gone";
    }
}

// A file renamed over the path while the run writes, as editors and
// configuration management write files, gets the sections in turn, unless it
// is a copy of the file with them.
TEST_F(Faults, FileReplacedWhileSyncingGetsTheSections) {
    const std::string other = "[global]\n   workgroup = OTHER\n";
    enum class Replacement { renamed, renamed_copy, in_place };
    for (const Replacement how :
         {Replacement::renamed, Replacement::renamed_copy, Replacement::in_place}) {
        const bool copies = how == Replacement::renamed_copy;
        SCOPED_TRACE(how == Replacement::in_place ? "the file truncated and written anew in place"
                     : copies                     ? "a copy made after the write"
                                                  : "a file without the sections");
        Scratch scratch;
        prepare(scratch, starts[1]);
        // A rename does not wait for a lease; a rewrite in place does, so
        // only a run without one can see it.
        std::optional<LeaseRefused> refused;
        if (how == Replacement::in_place) {
            refused.emplace(scratch.conf());
        }
        int out = -1;
        const pid_t run = start_injected(scratch, {"inject=fsync:delay_enter=3000000:when=1"}, out);
        ASSERT_GT(run, 0);
        ASSERT_TRUE(grows_to(scratch.conf(), global.size() + shares().size()))
            << "the run did not write";

        const std::string replacement = copies ? slurp(scratch.conf()) : other;
        if (how == Replacement::in_place) {
            // As cp or a shell's > does it: the same file, cut and rewritten.
            std::ofstream(scratch.conf(), std::ios::binary | std::ios::trunc) << replacement;
        } else {
            rename_over(scratch, replacement);
        }

        const std::string said = harness::read_all(out);
        EXPECT_EQ(harness::status_of(run), 0) << said;
        EXPECT_EQ(said, "");
        EXPECT_EQ(contents(scratch.conf()), copies ? replacement : other + shares());
    }
}

// A signal that ends a process by default, sent as the write starts, waits
// until the run has committed, which then exits 0 (a caller that runs it again
// on the signal would append twice otherwise), or has taken its bytes back,
// which then ends by the signal. A signal the run had to take the bytes back
// for would otherwise have cut the write short. All of them, the real-time
// ones and those the C library keeps for itself included: only the faults of
// the process itself cannot wait.
TEST_F(Faults, SignalsWaitWhileTheRunWrites) {
    const std::pair<const char*, int> signals[] = {
        {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
        {"SIGABRT", SIGABRT}, {"SIGXCPU", SIGXCPU}, {"SIGSTKFLT", SIGSTKFLT},
        {"SIGUSR1", SIGUSR1}, {"32", 32},           {"33", 33},
        {"34", 34},           {"64", 64},
    };
    for (const auto& [name, number] : signals) {
        for (const bool sync_fails : {false, true}) {
            SCOPED_TRACE(std::string("signal ") + name +
                         (sync_fails ? ", then the sync fails" : ""));
            Scratch scratch;
            prepare(scratch, starts[1]);
            std::vector<std::string> injections = {"inject=writev:signal=" + std::string(name)};
            if (sync_fails) {
                injections.emplace_back("inject=fsync:error=EIO:when=1");
            }
            int out = -1;
            const pid_t run = start_injected(scratch, injections, out);
            ASSERT_GT(run, 0);
            const std::string said = harness::read_all(out);
            const int status = harness::status_of(run);
            if (sync_fails) {
                EXPECT_EQ(status, 128 + number);
                EXPECT_EQ(said, harness::message("cannot sync " + harness::conf_name +
                                                 ": Input/output error"));
                EXPECT_EQ(contents(scratch.conf()), global);
            } else {
                EXPECT_EQ(status, 0) << said;
                EXPECT_EQ(said, "");
                EXPECT_EQ(contents(scratch.conf()), global + shares());
            }
        }
    }
}

// The faults of the run's own are never held: the kernel would end the run
// for them all the same, so one sent as the write starts ends it at once.
// And a round after a file put in the place of the one written holds the
// signals again for its own write.
TEST_F(Faults, SignalsHeldAreTheRightOnesInEveryRound) {
    for (const auto& [name, number] :
         {std::pair{"SIGSEGV", SIGSEGV}, std::pair{"SIGBUS", SIGBUS}}) {
        SCOPED_TRACE(std::string("the run's own ") + name);
        Scratch scratch;
        prepare(scratch, starts[1]);
        int out = -1;
        const pid_t run =
            start_injected(scratch, {"inject=writev:signal=" + std::string(name) + ":when=1"}, out);
        ASSERT_GT(run, 0);
        harness::read_all(out);
        EXPECT_EQ(harness::status_of(run), 128 + number);
    }
    {
        SCOPED_TRACE("SIGTERM as the second round writes");
        Scratch scratch;
        prepare(scratch, starts[1]);
        int out = -1;
        const pid_t run = start_injected(
            scratch,
            {"inject=fsync:delay_enter=2000000:when=1", "inject=writev:signal=SIGTERM:when=2"},
            out);
        ASSERT_GT(run, 0);
        ASSERT_TRUE(grows_to(scratch.conf(), global.size() + shares().size()));
        const std::string other = "[global]\n   workgroup = OTHER\n";
        rename_over(scratch, other);
        const std::string said = harness::read_all(out);
        EXPECT_EQ(harness::status_of(run), 0) << said;
        EXPECT_EQ(contents(scratch.conf()), other + shares());
    }
}

// A round starts afresh: what an earlier round wrote or created is that
// round's, so a later round that fails neither cuts nor removes the file
// another program put in its place; and a file the run created, whose lock
// it then cannot take, goes again.
TEST_F(Faults, AFailedRoundLeavesTheFileThatReplacedTheOneWritten) {
    const std::string other = "[global]\n   workgroup = OTHER\n";
    // A copy of the file as the run wrote it, put in its place as
    // configuration management does: the run's bytes stand where they went,
    // and are that file's own.
    const std::string copy = *starts[1].content + shares();
    struct Row {
        const char* name;
        const Start& start;
        const char* fault;  // in the second round
        const char* said;
        const std::string& put;
    };
    const Row rows[] = {
        {"the run had appended to a file; its write fails", starts[1], "writev:error=EIO:when=2",
         "cannot append to etc/samba/smb.conf: Input/output error", other},
        {"the run had created the file; its write fails", starts[0], "writev:error=EIO:when=2",
         "cannot append to etc/samba/smb.conf: Input/output error", other},
        {"the run had appended to a file; its lock fails", starts[1], "flock:error=ENOLCK:when=2",
         "cannot lock etc/samba/smb.conf: No locks available", other},
        {"the run had created the file; its lock fails", starts[0], "flock:error=ENOLCK:when=2",
         "cannot lock etc/samba/smb.conf: No locks available", other},
        {"the run had appended to a file, a copy of it took its place; its lock fails", starts[1],
         "flock:error=ENOLCK:when=2", "cannot lock etc/samba/smb.conf: No locks available", copy},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scratch scratch;
        prepare(scratch, row.start);
        int out = -1;
        const pid_t run = start_injected(
            scratch,
            {"inject=fsync:delay_enter=2000000:when=1", std::string("inject=") + row.fault}, out);
        ASSERT_GT(run, 0);
        ASSERT_TRUE(
            grows_to(scratch.conf(), row.start.content.value_or("").size() + shares().size()));
        rename_over(scratch, row.put);
        const std::string said = harness::read_all(out);
        EXPECT_EQ(harness::status_of(run), 1);
        EXPECT_EQ(said, harness::message(row.said));
        EXPECT_EQ(contents(scratch.conf()), row.put);
    }
    {
        SCOPED_TRACE("the lock on the file the run created fails");
        Scratch scratch;
        prepare(scratch, starts[0]);
        int out = -1;
        const pid_t run = start_injected(scratch, {"inject=flock:error=ENOLCK:when=1"}, out);
        ASSERT_GT(run, 0);
        const std::string said = harness::read_all(out);
        EXPECT_EQ(harness::status_of(run), 1);
        EXPECT_EQ(said,
                  harness::message("cannot lock " + harness::conf_name + ": No locks available"));
        EXPECT_FALSE(fs::exists(scratch.conf()));
    }
}

// While none of its bytes are in the file at the path, a signal ends the run
// at once, as it ends any program: before its first write, and in the round
// after the file it wrote to was replaced.
TEST_F(Faults, SignalsEndTheRunAtOnceWhileNothingOfItIsInTheFile) {
    {
        SCOPED_TRACE("before the first write");
        Scratch scratch;
        prepare(scratch, starts[1]);
        int out = -1;
        const pid_t run = start_injected(scratch, {"inject=flock:signal=SIGTERM:when=1"}, out);
        ASSERT_GT(run, 0);
        EXPECT_EQ(harness::read_all(out), "");
        EXPECT_EQ(harness::status_of(run), 128 + SIGTERM);
        EXPECT_EQ(contents(scratch.conf()), global);
    }
    {
        SCOPED_TRACE("in the round after the file was replaced");
        Scratch scratch;
        prepare(scratch, starts[1]);
        int out = -1;
        const pid_t run = start_injected(
            scratch,
            {"inject=fsync:delay_enter=2000000:when=1", "inject=flock:signal=SIGTERM:when=2"}, out);
        ASSERT_GT(run, 0);
        ASSERT_TRUE(grows_to(scratch.conf(), global.size() + shares().size()));
        rename_over(scratch, global);
        EXPECT_EQ(harness::read_all(out), "");
        EXPECT_EQ(harness::status_of(run), 128 + SIGTERM);
        EXPECT_EQ(contents(scratch.conf()), global);
    }
}

// Which pread64 of a clean run is the run's own first (the dynamic loader
// reads with pread64 too), counted as strace counts calls; 0 if none.
int first_own_read() {
    for (const Call& call : clean_trace(starts[1])) {
        if (call.name == "pread64" && !call.before_main) {
            return call.occurrence;
        }
    }
    return 0;
}

// Waits, ten seconds at most, until strace's trace shows the call `then`
// entered after the call `first`: strace writes a call's line as it enters it,
// so a call held up by a delay is there while it waits.
// With `times`, the call `then` entered as many times after `first`.
bool has_entered(const fs::path& trace, const std::string& first, const std::string& then,
                 int times = 1) {
    for (int tries = 0; tries < 2000; ++tries) {
        const std::string text = slurp(trace);
        auto at = text.find(first);
        int seen = 0;
        for (std::size_t from = at == std::string::npos ? at : at + first.size();
             from != std::string::npos && seen < times; ++seen) {
            from = text.find(then, from);
            if (from == std::string::npos) {
                break;
            }
            from += then.size();
        }
        if (at != std::string::npos && seen == times) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The verdict on a run whose standard error is read from `said_fd`: how it
// ended, what it said, and the file it left.
void expect_ended(pid_t run, int said_fd, const Scratch& scratch, int status,
                  const std::string& said, const std::optional<std::string>& after) {
    const std::string what = harness::read_all(said_fd);
    EXPECT_EQ(harness::status_of(run), status) << what;
    EXPECT_EQ(what, said);
    EXPECT_EQ(contents(scratch.conf()), after);
}

// A run under strace with the given injections, on a scratch file as `start`
// has it, its trace in the scratch directory. With `lease_refused`, this
// process holds the file open all along, and the kernel gives the run no
// lease.
struct TracedRun {
    TracedRun(const Start& start, const std::vector<std::string>& injections,
              bool lease_refused = false) {
        prepare(scratch, start);
        if (lease_refused) {
            holder.emplace(scratch.conf());
        }
        pid = start_injected(scratch, injections, out, trace);
    }
    // Waits for the run, and expects how it ended, what it said and left.
    void expect_end(int status, const std::string& said,
                    const std::optional<std::string>& after) const {
        expect_ended(pid, out, scratch, status, said, after);
    }

    Scratch scratch;
    std::optional<LeaseRefused> holder;
    fs::path trace = scratch.dir() / "trace";
    int out = -1;
    pid_t pid = -1;
};

// Which stat call of a clean run looks at the path once the run holds its
// lease (the second after it: the first is of the file held), counted as
// strace counts calls; the name of that call too. 0 if none.
std::pair<std::string, int> stat_of_the_path() {
    bool leased = false;
    int stats = 0;
    for (const Call& call : clean_trace(starts[1])) {
        if (call.before_main) {
            continue;
        }
        if (call.name == "fcntl") {
            leased = true;
        } else if (leased && (call.name == "newfstatat" || call.name == "statx") && ++stats == 2) {
            return {call.name, call.occurrence};
        }
    }
    return {"", 0};
}

// A file removed by its name while the run holds it and its lease (unlink
// waits for no lease) is no longer the configuration: the run goes round
// and creates it anew.
TEST_F(Faults, AFileRemovedWhileLeasedIsCreatedAgain) {
    const auto [name, occurrence] = stat_of_the_path();
    ASSERT_GT(occurrence, 0) << "no stat of the path after the lease in a clean run";
    // The round that creates it starts afresh: where it then fails, what it
    // created is still empty, and removed.
    struct Row {
        const char* name;
        std::vector<std::string> more;
        int status;
        std::string said;
        std::optional<std::string> after;
    };
    const Row rows[] = {
        {"the next round appends", {}, 0, "", shares()},
        {"the next round cannot lock it",
         {"inject=flock:error=EIO:when=2"},
         1,
         harness::message("cannot lock " + harness::conf_name + ": Input/output error"),
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> injections = {
            "inject=" + name + ":delay_enter=1000000:when=" + std::to_string(occurrence),
            "trace=all"};
        injections.insert(injections.end(), row.more.begin(), row.more.end());
        TracedRun run(starts[1], injections);
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(has_entered(run.trace, "F_SETLEASE", name + "(AT_FDCWD"))
            << "the run did not stat the path";
        fs::remove(run.scratch.conf());
        run.expect_end(row.status, row.said, row.after);
    }
}

// While a run plans and writes, it holds a write lease on the file: a writer
// that takes no lock waits until the run's bytes are in, whether it opens the
// file to read it, to rewrite it in place (cp, a shell's >, an editor) or cuts
// it by truncate(2), and one that must not wait is refused. Another run
// waiting for the lock all the while does not keep the lease from it.
TEST_F(Faults, ALeaseKeepsWritersThatTakeNoLockOutWhileTheRunWrites) {
    const std::string other = "[global]\n   workgroup = OTHER\n";
    Scratch scratch;
    prepare(scratch, starts[1]);
    int first_out = -1;
    const fs::path trace = scratch.dir() / "trace";
    const pid_t first = start_injected(
        scratch,
        {"inject=fcntl:delay_enter=1000000:when=1", "inject=writev:delay_enter=2000000:when=1"},
        first_out, trace);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(has_entered(trace, " flock(", " fcntl(")) << "the run never asked for its lease";
    int second_out = -1;
    const pid_t second = start_injected(scratch, {}, second_out);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(has_entered(trace, " fcntl(", " writev(")) << "the run never came to its write";
    EXPECT_TRUE(opens_wait(scratch.conf(), O_RDONLY)) << "a reader did not wait for the lease";
    EXPECT_TRUE(opens_wait(scratch.conf(), O_WRONLY | O_TRUNC)) << "a rewrite did not wait";
    // A rewrite in place that does wait comes after the first run's bytes,
    // whole: that run finds them gone once it has synced, and appends them
    // after the rewrite; the second, after it.
    std::thread rewriter(
        [&] { std::ofstream(scratch.conf(), std::ios::binary | std::ios::trunc) << other; });
    const std::string first_said = harness::read_all(first_out);
    EXPECT_EQ(harness::status_of(first), 0) << first_said;
    EXPECT_EQ(first_said, "");
    rewriter.join();
    const std::string second_said = harness::read_all(second_out);
    EXPECT_EQ(harness::status_of(second), 0) << second_said;
    EXPECT_EQ(second_said, "");
    const std::string after = slurp(scratch.conf());
    EXPECT_TRUE(after == other || after == other + shares() || after == other + shares() + shares())
        << after;
    EXPECT_FALSE(opens_wait(scratch.conf(), O_RDONLY)) << "the lease outlived the runs";
}

// A lease refused because another process had the file open a moment (a
// server reading its configuration) is asked for again, and the run then
// writes under it.
TEST_F(Faults, ALeaseRefusedForAMomentIsAskedForAgain) {
    TracedRun run(starts[1],
                  {"inject=fcntl:error=EAGAIN:when=1", "inject=writev:delay_enter=1500000:when=1"});
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(has_entered(run.trace, " fcntl(", " writev(")) << "the run never came to its write";
    EXPECT_TRUE(opens_wait(run.scratch.conf(), O_RDONLY)) << "the run wrote without a lease";
    run.expect_end(0, "", global + shares());
}

// The kernel's notice that another process wants the leased file (SIGIO,
// whose default action ends a process) neither ends the run while it plans
// nor waits among the held signals to end it once it fails and lets them go.
TEST_F(Faults, TheLeaseBreakNoticeEndsNoRun) {
    const int first_read = first_own_read();
    ASSERT_GT(first_read, 0);
    struct Row {
        const char* name;
        std::vector<std::string> injections;
        const char* held_at;
        int status;
        std::string said;
        std::string after;
    };
    const Row rows[] = {
        {"as it plans",
         {"inject=pread64:delay_enter=1500000:when=" + std::to_string(first_read)},
         " pread64(",
         0,
         "",
         global + shares()},
        {"as it writes, and then its sync fails",
         {"inject=writev:delay_enter=1500000:when=1", "inject=fsync:error=EIO:when=1"},
         " writev(",
         1,
         harness::message("cannot sync " + harness::conf_name + ": Input/output error"),
         global},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TracedRun run(starts[1], row.injections);
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(has_entered(run.trace, " fcntl(", row.held_at)) << "the run was not held";
        EXPECT_TRUE(opens_wait(run.scratch.conf(), O_RDONLY)) << "no lease to break";
        run.expect_end(row.status, row.said, row.after);
    }
}

// The lease is given up once the run's bytes are in where it planned them:
// the file server, opening its configuration for a new session or a reload,
// waits for no sync, however long the disk takes over it.
TEST_F(Faults, NoOpenWaitsForTheDiskToSync) {
    for (const char* sync :
         {"fsync:delay_enter=2000000:when=1", "fsync:delay_enter=2000000:when=2"}) {
        SCOPED_TRACE(sync);
        TracedRun run(starts[1], {std::string("inject=") + sync});
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(has_entered(run.trace, " writev(", " fsync(",
                                std::string(sync).ends_with("when=2") ? 2 : 1))
            << "the run never came to its sync";
        EXPECT_FALSE(opens_wait(run.scratch.conf(), O_RDONLY)) << "a reader waited for the sync";
        run.expect_end(0, "", global + shares());
    }
}

// Without a lease, a writer that takes no lock rewrites the file in place
// while the disk syncs, to the very size it had: the run's check reads what
// is there now, and a file whose server would no longer read the sections as
// planned is not one the run exits 0 for. It cuts nothing without a lease,
// and says what it left.
TEST_F(Faults, ARewriteToTheSameSizeWhileTheDiskSyncsIsSeen) {
    const std::string carried = *starts[4].content;
    struct Row {
        const char* name;
        const Start& start;
        std::string rewritten;  // the whole file as the writer leaves it
        std::string remark;
    };
    const std::string renamed = [] {
        std::string text = shares();
        text.replace(text.find("[Entrada]"), 9, "[Entrado]");
        return text;
    }();
    const Row rows[] = {
        {"a header of the run's renamed", starts[1], global + renamed,
         "the last " + std::to_string(renamed.size() - renamed.find("o]") - 1) +
             " bytes it had appended at offset " +
             std::to_string(global.size() + renamed.find("o]") + 1) +
             " could not be taken back; the section before them may have taken their lines"},
        {"the line feed the run put before the sections made a blank", starts[2],
         *starts[2].content + " " + shares(),
         "the last " + std::to_string(shares().size()) + " bytes it had appended at offset " +
             std::to_string(starts[2].content->size() + 1) +
             " could not be taken back; the section before them may have taken their lines"},
        // Two pages back, past what the check reads again when the last
        // piece is as planned: that piece now ends in two backslashes, and
        // the line feeds that were put carry the line on into [Entrada].
        {"the last line carried on once more", starts[4],
         carried.substr(0, carried.size() - 2) + "\\\\\n\n" + shares(),
         "the " + std::to_string(2 + shares().size()) + " bytes it had appended at offset " +
             std::to_string(carried.size()) + " could not be taken back"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TracedRun run(row.start, {"inject=fsync:delay_enter=1500000:when=1"}, true);
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(has_entered(run.trace, " writev(", " fsync("))
            << "the run never came to its sync";
        ASSERT_EQ(fs::file_size(run.scratch.conf()), row.rewritten.size());
        std::ofstream(run.scratch.conf(), std::ios::binary | std::ios::trunc) << row.rewritten;
        run.expect_end(
            2,
            harness::message("cannot append to " + harness::conf_name +
                             ": another program changed it as it was written (" + row.remark + ")"),
            row.rewritten);
    }
}

// A writer that takes no lock and cuts the file into the run's bytes while
// the disk syncs, once the run has given its lease up, as truncate -s -1
// does: the run, under its lease again, takes back what is left of its bytes
// and appends them whole.
TEST_F(Faults, BytesCutWhileTheDiskSyncsAreTakenBackAndWrittenAgain) {
    TracedRun run(starts[1], {"inject=fsync:delay_enter=1500000:when=1"});
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(has_entered(run.trace, " writev(", " fsync(")) << "the run never came to its sync";
    ASSERT_EQ(truncate(run.scratch.conf().c_str(),
                       static_cast<off_t>(global.size() + shares().size() - 1)),
              0)
        << std::strerror(errno);
    run.expect_end(0, "", global + shares());
}

// Another program appends behind the run's bytes while the disk syncs, and
// the sync then fails: the run, with its lease again, cuts nothing, as a cut
// back to where its bytes began would take that program's section too, and
// says what it left.
TEST_F(Faults, ASectionAppendedBehindTheRunsBytesIsNeverCut) {
    const std::string other = "[other]\n   path = /srv/other\n";
    TracedRun run(starts[1], {"inject=fsync:error=EIO:delay_enter=1500000:when=1"});
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(has_entered(run.trace, " writev(", " fsync(")) << "the run never came to its sync";
    std::ofstream(run.scratch.conf(), std::ios::binary | std::ios::app) << other;
    run.expect_end(
        2,
        harness::message("cannot sync " + harness::conf_name + ": Input/output error (the " +
                         std::to_string(shares().size()) + " bytes it had appended at offset " +
                         std::to_string(global.size()) + " could not be taken back)"),
        global + shares() + other);
}

// A run that fails after its write, and before it gives its lease up, cuts
// its bytes back only while the lease still keeps every writer out, as the
// kernel says at that moment. A reader
// waiting for the file leaves it so, and the bytes are taken back. A writer
// waiting for it has the lease given up under the run, and taken away once
// the lease-break time has passed, after which that writer may have written
// anywhere: the run cuts nothing and says what it left.
TEST_F(Faults, ACutWaitsForNoWriter) {
    struct Row {
        const char* name;
        int waiting;  // how the other process opens the file
        int status;
        std::string said;
        std::string after;
    };
    const Row rows[] = {
        {"a reader waits", O_RDONLY, 1,
         harness::message("cannot append to " + harness::conf_name + ": Input/output error"),
         global},
        {"a writer waits", O_WRONLY, 2,
         harness::message("cannot append to " + harness::conf_name +
                          ": Input/output error (the 419 bytes it had appended at offset " +
                          std::to_string(global.size()) + " could not be taken back)"),
         global + shares()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TracedRun run(starts[1], {"inject=writev:delay_enter=1500000:when=1",
                                  "inject=lseek:error=EIO:when=1"});
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(has_entered(run.trace, " fcntl(", " writev(")) << "the run was not held";
        // An open that must not wait still asks the run to give its lease up.
        EXPECT_TRUE(opens_wait(run.scratch.conf(), row.waiting)) << "no lease to break";
        run.expect_end(row.status, row.said, row.after);
    }
}

// Without a lease, a writer that takes no lock cuts the file into the run's
// bytes as the run, failing, reads them back: the run says what the file
// still holds of them when it read, not what it wrote.
TEST_F(Faults, BytesCutAsTheyAreReadBackAreSaidAsRead) {
    const int first_read = first_own_read();
    ASSERT_GT(first_read, 0);
    TracedRun run(starts[1],
                  {"inject=lseek:error=EIO:when=1",
                   "inject=pread64:delay_enter=1500000:when=" + std::to_string(first_read + 1)},
                  true);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(has_entered(run.trace, " lseek(", " pread64("))
        << "the run never read its bytes back";
    const std::size_t left = 100;
    ASSERT_EQ(truncate(run.scratch.conf().c_str(), static_cast<off_t>(global.size() + left)), 0)
        << std::strerror(errno);
    run.expect_end(
        2,
        harness::message("cannot append to " + harness::conf_name + ": Input/output error (the " +
                         std::to_string(left) + " bytes it had appended at offset " +
                         std::to_string(global.size()) + " could not be taken back)"),
        global + shares().substr(0, left));
}

// A run that had no lease (another process held the file open) asks for one
// again when its bytes landed after an end it did not plan for: the writer
// that rewrote the file, and the process that held it, have closed it by
// then, and under the lease the run takes its bytes back and appends them
// after the new end.
TEST_F(Faults, ALeaseHadAfterTheWriteLetsTheRunTakeItsBytesBack) {
    const std::string rewritten = "[global]\n   workgroup = OTHER\n   comment = no line feed";
    TracedRun run(starts[1], {"inject=writev:delay_enter=1500000:when=1"}, true);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(has_entered(run.trace, " fcntl(", " writev(")) << "the run never came to its write";
    harness::write_file(run.scratch.conf(), rewritten);  // cut and written anew, as cp does
    run.holder.reset();
    run.expect_end(0, "", rewritten + "\n" + shares());
}

// Without a lease (another process holds the file open), a writer that
// takes no lock cuts the file and writes it anew in pieces at its own offset,
// as a shell's > does: the run's bytes go in after its first piece, and its
// next piece goes over their first bytes. Where that piece is shorter than
// they are, the run's last bytes are left after the writer's, whose last
// section takes their lines: the run says how many are left and where, and
// appends no other copy after them. Where it is longer, none of them is
// left, even though its first byte is the run's first byte too: the run
// goes round and appends the sections after it.
TEST_F(Faults, BytesAWriterWroteOverAreSaidWhereTheyAre) {
    const std::string longer = "[global]\n" + std::string(500, '#') + "\n   workgroup = OTHER\n";
    struct Row {
        const char* name;
        std::string first;  // before the run's write
        std::string next;   // after it, over the run's first bytes
        int status;
        std::string said;
        std::string after;
    };
    const std::string first = "[global]\n   workgroup = OTHER\n";
    const std::string next = "[data]\n   path = /srv/data\n";
    const std::string one_line = "# " + std::string(shares().find('\n') - 2, 'w') + "\n";
    // A piece shorter than the run's bytes, over their first: the rest are
    // left after it, and said.
    auto over_first = [&](const char* name, const std::string& piece) {
        return Row{name,
                   first,
                   piece,
                   2,
                   harness::message("cannot append to " + harness::conf_name +
                                    ": another program changed it as it was written (the last " +
                                    std::to_string(shares().size() - piece.size()) +
                                    " bytes it had appended at offset " +
                                    std::to_string(first.size() + piece.size()) +
                                    " could not be taken back; the section before them may have "
                                    "taken their lines)"),
                   first + piece + shares().substr(piece.size())};
    };
    const Row rows[] = {
        over_first("a shorter piece over the run's first bytes", next),
        // Its line feed is where the sections have one too: the bytes left
        // start on the line after it.
        over_first("a shorter piece that ends where a line of the sections ends", one_line),
        {"a longer piece over all of them, from the same first byte", "", longer, 0, "",
         longer + shares()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TracedRun run(
            starts[1],
            {"inject=writev:delay_enter=1500000:when=1", "inject=lseek:delay_enter=1500000:when=1"},
            true);
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(has_entered(run.trace, " fcntl(", " writev("))
            << "the run never came to its write";
        const int writer = open(run.scratch.conf().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(writer, 0) << std::strerror(errno);
        ASSERT_EQ(write(writer, row.first.data(), row.first.size()),
                  static_cast<ssize_t>(row.first.size()));
        ASSERT_TRUE(has_entered(run.trace, " writev(", " lseek("))
            << "the run's write never went in";
        ASSERT_EQ(write(writer, row.next.data(), row.next.size()),
                  static_cast<ssize_t>(row.next.size()));
        close(writer);
        run.expect_end(row.status, row.said, row.after);
    }
}

// Without a lease (another process holds the file open), a writer that takes
// no lock may rewrite the file in place (as cp or a shell's > does) after the
// run has read its end and before its bytes go in, so that they land after an
// end that the plan was not made for. The run cannot cut them out again
// without the risk of cutting the other writer's: it leaves them, and says
// how many and where, whatever the new end is, the same size as the old one
// included.
TEST_F(Faults, BytesThatLandedAfterARewriteWithoutALeaseAreLeftAndSaid) {
    const std::string ending = "[data]\n   path = /srv/data\n   browseable = no\n";
    struct Row {
        const char* name;
        std::string rewritten;
    };
    const Row rows[] = {
        {"a longer file without a last line feed",
         "[global]\n   workgroup = OTHER\n" + ending + "   comment = unfinished"},
        {"a shorter file without a last line feed", "[x]\n   browseable = no"},
        {"the same size, its last line feed gone", ending.substr(0, ending.size() - 4) + "yes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TracedRun run(Start{"", ending, ""}, {"inject=writev:delay_enter=3000000:when=1"}, true);
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(has_entered(run.trace, " flock(", " writev("))
            << "the run never came to its write";
        // Truncated and written anew, the same file: cp's way.
        std::ofstream(run.scratch.conf(), std::ios::binary | std::ios::trunc) << row.rewritten;
        run.expect_end(
            2,
            harness::message("cannot append to " + harness::conf_name +
                             ": another program changed it as it was written (the 419 "
                             "bytes it had appended at offset " +
                             std::to_string(row.rewritten.size()) + " could not be taken back)"),
            row.rewritten + shares());
    }
}

// Without a lease, a writer that takes no lock rewrites the file in place
// over the run's bytes while the run reads them back, and what it writes
// already ends with the sections (an editor whose buffer holds them): the
// file gets nothing more, as a copy renamed over the path gets nothing.
TEST_F(Faults, AFileRewrittenInPlaceThatEndsWithTheSectionsGetsNoMore) {
    const std::string other = "[global]\n   workgroup = OTHER\n";
    const int first_read = first_own_read();
    ASSERT_GT(first_read, 0);
    Scratch scratch;
    prepare(scratch, starts[1]);
    const LeaseRefused refused(scratch.conf());
    int out = -1;
    const fs::path trace = scratch.dir() / "trace";
    const pid_t run = start_injected(
        scratch, {"inject=pread64:delay_enter=3000000:when=" + std::to_string(first_read + 1)}, out,
        trace);
    ASSERT_GT(run, 0);
    ASSERT_TRUE(has_entered(trace, " writev(", " pread64(")) << "the run never read back";
    std::ofstream(scratch.conf(), std::ios::binary | std::ios::trunc) << other + shares();
    const std::string said = harness::read_all(out);
    EXPECT_EQ(harness::status_of(run), 0) << said;
    EXPECT_EQ(said, "");
    EXPECT_EQ(contents(scratch.conf()), other + shares());
}

// Without a lease, an editor that read the file after the run's write cuts
// it while the run reads its bytes back, then writes back its buffer, with
// the run's bytes where they were and a line of its own after them: the run
// finds its bytes carried over and appends no second copy.
TEST_F(Faults, AnEditorThatWritesBackTheRunsBytesGetsNoSecondCopy) {
    const int first_read = first_own_read();
    ASSERT_GT(first_read, 0);
    // The run's bytes with no line feed before them, with one, and the last
    // byte of a copy that a killed run left one byte short at a page's end.
    const std::string short_copy = "#" + std::string(4096 - shares().size() - 1, '-') + "\n" +
                                   shares().substr(0, shares().size() - 1);
    const std::pair<std::string, std::string> rows[] = {
        {global, shares()},
        {"[global]\n   workgroup = WORKGROUP", "\n" + shares()},
        {short_copy, "\n"},
    };
    for (const auto& [before, appended] : rows) {
        SCOPED_TRACE(appended.size());
        const TracedRun run(
            Start{"", before, ""},
            {"inject=pread64:delay_enter=2000000:when=" + std::to_string(first_read + 1),
             "inject=flock:delay_enter=2000000:when=2"},
            true);
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(has_entered(run.trace, " writev(", " pread64(")) << "the run never read back";
        const std::string buffer = slurp(run.scratch.conf()) + "# edited\n";
        ASSERT_EQ(buffer, before + appended + "# edited\n");
        ASSERT_EQ(truncate(run.scratch.conf().c_str(), 0), 0);
        ASSERT_TRUE(has_entered(run.trace, " writev(", " flock(")) << "the run never went round";
        std::ofstream(run.scratch.conf(), std::ios::binary | std::ios::in | std::ios::out)
            << buffer;
        run.expect_end(0, "", buffer);
    }
}

// A writer that takes no lock cuts the file while the run reads its end, or
// while it reads it back after its write to make the plan again: the run
// reads it afresh in another round, rather than giving up. Without a lease:
// with one, the cut would wait for the run.
TEST_F(Faults, AFileCutShortUnderTheLockIsReadAgain) {
    // The same size as `pages`, but its last line carried on from two pages
    // back: the check after the write makes the plan again and reads back
    // past the last piece.
    std::string pages = global;
    while (pages.size() < 3 * 4096) {
        pages += "   comment = a line of a configuration that is three pages long\n";
    }
    const std::string carried_line = "   comment = " + std::string(2 * 4096, 'c') + "\\";
    const std::string carried =
        pages.substr(0, pages.size() - carried_line.size() - 1) + "\n" + carried_line;
    ASSERT_EQ(carried.size(), pages.size());
    struct Row {
        const char* name;
        std::string before;
        std::optional<std::string> rewritten_at_write;
        int pread;  // which of the run's own is held while the file is cut
    };
    const Row rows[] = {
        {"as it reads the end", global + "[data]\n   path = /srv/data\n", std::nullopt, 1},
        {"as it reads back further to plan again", pages, carried, 3},
    };
    const int first_read = first_own_read();
    ASSERT_GT(first_read, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scratch scratch;
        scratch.put_conf(row.before);
        const LeaseRefused refused(scratch.conf());
        int out = -1;
        const fs::path trace = scratch.dir() / "trace";
        std::vector<std::string> injections = {"inject=pread64:delay_enter=3000000:when=" +
                                               std::to_string(first_read + row.pread - 1)};
        if (row.rewritten_at_write) {
            injections.emplace_back("inject=writev:delay_enter=2000000:when=1");
        }
        const pid_t run = start_injected(scratch, injections, out, trace);
        ASSERT_GT(run, 0);
        if (row.rewritten_at_write) {
            ASSERT_TRUE(has_entered(trace, " flock(", " writev("))
                << "the run never came to its write";
            std::ofstream(scratch.conf(), std::ios::binary | std::ios::in | std::ios::out)
                << *row.rewritten_at_write;
            // Its read back of the end, then the one past the last piece.
            ASSERT_TRUE(has_entered(trace, " writev(", " pread64(", 2))
                << "the run never read back";
        } else {
            ASSERT_TRUE(has_entered(trace, " flock(", " pread64("))
                << "the run never came to its read";
        }
        ASSERT_EQ(truncate(scratch.conf().c_str(), static_cast<off_t>(global.size() - 1)), 0);
        const std::string said = harness::read_all(out);
        EXPECT_EQ(harness::status_of(run), 0) << said;
        EXPECT_EQ(said, "");
        EXPECT_EQ(contents(scratch.conf()), global + shares());
    }
}

// Writers that take no lock grow the file both before the run's write and
// after it, where the run has no lease: its bytes are not where it planned
// them, and no longer at the end either, so they cannot be taken back without
// cutting another's. The run says so, and what it left where.
TEST_F(Faults, BytesThatLandedElsewhereAndCannotBeTakenBackAreSaid) {
    Scratch scratch;
    scratch.put_conf(global);
    const LeaseRefused refused(scratch.conf());
    int out = -1;
    const fs::path trace = scratch.dir() / "trace";
    const pid_t run = start_injected(
        scratch,
        {"inject=writev:delay_enter=3000000:when=1", "inject=lseek:delay_enter=3000000:when=1"},
        out, trace);
    ASSERT_GT(run, 0);
    ASSERT_TRUE(has_entered(trace, " flock(", " writev(")) << "the run never came to its write";
    std::ofstream(scratch.conf(), std::ios::binary | std::ios::app) << "x\n";
    ASSERT_TRUE(grows_to(scratch.conf(), global.size() + 2 + shares().size()));
    std::ofstream(scratch.conf(), std::ios::binary | std::ios::app) << "y\n";
    const std::string said = harness::read_all(out);
    EXPECT_EQ(harness::status_of(run), 2);
    EXPECT_EQ(said,
              harness::message("cannot append to " + harness::conf_name +
                               ": another program changed it as it was written (the 419 "
                               "bytes it had appended at offset " +
                               std::to_string(global.size() + 2) + " could not be taken back)"));
    EXPECT_EQ(contents(scratch.conf()), global + "x\n" + shares() + "y\n");
}

// The preview, each of its own calls made to fail in turn: it prints the
// whole answer and nothing else, or no answer and the one line that names
// what failed. (C libraries differ in whether fstat is a call of its own.)
TEST_F(Faults, EveryCallOfAPreviewGivesTheAnswerOrSaysWhatFailed) {
    Scratch scratch;
    scratch.put_conf(global);
    const std::string conf = harness::conf_name;
    Child child;
    child.program = PREVIEW;
    const fs::path trace = scratch.dir() / "trace";
    child.wrapper = {strace(), "-f", "-qq", "-o", trace.string()};
    const harness::Outcome clean = harness::run_tool(scratch, {conf}, child);
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_EQ(clean.out, shares());

    // What the failure of each of its calls says: empty where it still answers.
    const std::map<std::string, std::string> said_at = {
        {"rt_sigaction 1", "ignore SIGXFSZ for " + conf},
        {"rt_sigaction 2", "ignore SIGPIPE for " + conf},
        {"rt_sigaction 3", "ignore SIGIO for " + conf},
        {"openat 1", "open /dev/null"},
        {"close 1", "close /dev/null"},
        {"openat 2", "open " + conf},
        {"flock 1", "lock " + conf},
        {"newfstatat 1", "stat " + conf},
        {"fstat 1", "stat " + conf},
        {"pread64 1", "read the end of " + conf},
        // The look for a part of a copy, through the whole file.
        {"pread64 2", "read " + conf},
        {"writev 1", "write to standard output"},
        {"close 2", ""},
    };
    static const std::regex line(R"(^\d+ +([a-z0-9_]+)\((.*)$)");
    std::map<std::string, int> seen;
    std::map<std::string, int> in_main;
    bool started = false;
    std::istringstream lines(slurp(trace));
    int checked = 0;
    for (std::string entry; std::getline(lines, entry);) {
        std::smatch match;
        if (!std::regex_match(entry, match, line)) {
            continue;
        }
        const std::string name = match[1];
        const int occurrence = ++seen[name];
        started = started || (name == "rt_sigaction" && match[2].str().starts_with("SIGXFSZ"));
        if (!started || name == "exit_group") {
            continue;
        }
        const std::string key = name + " " + std::to_string(++in_main[name]);
        SCOPED_TRACE(key);
        const auto said = said_at.find(key);
        ASSERT_NE(said, said_at.end()) << "a call the preview did not make before: " << entry;
        Child injected = child;
        injected.wrapper = {strace(),
                            "-f",
                            "-qq",
                            "-o",
                            "/dev/null",
                            "-e",
                            "inject=" + name + ":error=EIO:when=" + std::to_string(occurrence)};
        const harness::Outcome outcome = harness::run_tool(scratch, {conf}, injected);
        if (said->second.empty()) {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(outcome.out, shares());
            EXPECT_EQ(outcome.err, "");
        } else {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, "papyrodesk-shares-preview: cannot " + said->second +
                                       ": Input/output error\n");
        }
        ++checked;
    }
    EXPECT_GE(checked, 10) << "the trace never reached the preview's own calls";
}

// A writer that takes no lock cuts the file while the preview reads it: the
// preview gives no answer, rather than one for a file that is not there. As it
// plans, or as it looks through the file for parts of a copy, after a wait for
// the lock that left its own errno behind.
TEST_F(Faults, APreviewOfAFileCutAsItIsReadGivesNoAnswer) {
    const std::string conf = harness::conf_name;
    const int first_read = first_own_read();
    ASSERT_GT(first_read, 0);
    struct Row {
        const char* name;
        int read;  // of the preview's own
        bool lock_held;
    };
    const Row rows[] = {{"its plan's read", 1, false},
                        {"its look through the file, after a wait for the lock", 2, true}};
    // Cut short, or emptied: a read that then finds no bytes at all is no
    // read of the end either.
    for (const Row& row : rows) {
        for (const std::size_t cut_to : {global.size(), std::size_t{0}}) {
            SCOPED_TRACE(std::string(row.name) + ", cut to " + std::to_string(cut_to) + " bytes");
            Scratch scratch;
            scratch.put_conf(global + "[data]\n   path = /srv/data\n");
            const int locker = open(scratch.conf().c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(locker, row.lock_held ? LOCK_EX : LOCK_UN), 0);
            const fs::path trace = scratch.dir() / "trace";
            int out = -1;
            const pid_t preview = start_injected(scratch,
                                                 {"inject=pread64:delay_enter=3000000:when=" +
                                                  std::to_string(first_read + row.read - 1)},
                                                 out, trace, PREVIEW, {conf});
            ASSERT_GT(preview, 0);
            if (row.lock_held) {
                ASSERT_TRUE(has_entered(trace, " flock(", " = -1 EAGAIN"));
            }
            close(locker);
            ASSERT_TRUE(has_entered(trace, " flock(", " pread64(", row.read))
                << "the preview never came to its read";
            ASSERT_EQ(truncate(scratch.conf().c_str(), static_cast<off_t>(cut_to)), 0);
            EXPECT_EQ(harness::read_all(out), "papyrodesk-shares-preview: cannot read " + conf +
                                                  ": another program cut it as it was read\n");
            EXPECT_EQ(harness::status_of(preview), 1);
        }
    }
}

}  // namespace
