// Every system call of a run, made to fail in turn: strace injects one error
// (or a SIGKILL) at one call per run, and each run gets one verdict on what it
// printed, how it exited and what it left in the file.
//
// The calls come from a clean trace of the same run, so a call added to the
// program is covered without touching this test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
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
};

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
    const std::string spec = "inject=" + row.call.name + ":" +
                             (row.fault->is_signal ? "signal=" : "error=") + row.fault->inject +
                             ":when=" + std::to_string(row.call.occurrence);
    int out = open((running.scratch->dir() / "out").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((running.scratch->dir() / "err").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0 && err >= 0) {
        running.pid = harness::start(
            *running.scratch, {},
            child_for(*row.start, {strace(), "-f", "-qq", "-o", "/dev/null", "-e", spec}), out,
            err);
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
    // On Linux a close is final, whatever it returns.
    return call != "close";
}

// The one verdict on a run.
void judge(const Row& row, const Result& result) {
    const Start& start = *row.start;
    const std::optional<std::string>& before = start.content;
    const std::string added = start.line_feeds + shares();
    const std::string after = before.value_or("") + added;
    const bool as_before = result.file == before;

    ASSERT_FALSE(result.hung) << "the run hung";
    if (row.fault->is_signal) {
        // Killed: as it was, or whole. A run killed after it created the file
        // and before it wrote leaves it empty.
        EXPECT_TRUE(as_before || result.file == after || (!before && result.file == ""))
            << "a killed run left: " << result.file.value_or("(no file)");
        return;
    }
    if (result.status == 0) {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.file, after);
        return;
    }
    if (row.call.before_main) {
        // The loader gave up before the program could touch the file.
        EXPECT_TRUE(as_before) << "exit " << result.status << ", the file is now "
                               << result.file.value_or("(no file)");
        return;
    }
    EXPECT_FALSE(row.fault->inject == "EINTR" && is_restartable(row.call.name))
        << "an interrupted call was not restarted: " << result.err;
    EXPECT_EQ(result.out, "");
    if (start.stderr_closed) {
        EXPECT_EQ(result.status == 1, as_before) << "exit " << result.status;
        EXPECT_TRUE(as_before || result.file == after)
            << "exit " << result.status << ", the file is now "
            << result.file.value_or("(no file)");
        return;
    }

    static const std::regex one_line(R"(papyrodesk-shares: cannot [^\n]+: [^\n]+\n)");
    EXPECT_TRUE(std::regex_match(result.err, one_line)) << "not one line: " << result.err;
    static const std::regex remark(R"(.*( \(([^()]*)\))\n$)");
    std::smatch said;
    if (!std::regex_match(result.err, said, remark)) {
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(as_before) << "the file changed, and the message does not say so: "
                               << result.err << "the file is now "
                               << result.file.value_or("(no file)");
        return;
    }
    // What the remark says is left must be what is left.
    EXPECT_EQ(result.status, 2) << result.err;
    const std::string what = said[2];
    static const std::regex bytes_left(
        R"(the (\d+) bytes it had appended could not be taken back)");
    std::smatch count;
    if (what == "the sections were appended and are on disk") {
        EXPECT_EQ(result.file, after) << result.err;
    } else if (std::regex_match(what, count, bytes_left)) {
        auto n = std::stoul(count[1]);
        ASSERT_LE(n, added.size()) << result.err;
        EXPECT_EQ(result.file, before.value_or("") + added.substr(0, n)) << result.err;
    } else if (what == "an empty file was left in its place") {
        EXPECT_TRUE(!before && result.file == "") << result.err;
    } else if (what == "the file it had created was left in place") {
        EXPECT_TRUE(!before && result.file.has_value()) << result.err;
    } else {
        ADD_FAILURE() << "a remark this test does not know: " << result.err;
    }
}

std::string describe(const Row& row) {
    return row.start->name + std::string(", ") + row.fault->name + " at " + row.call.name + " #" +
           std::to_string(row.call.occurrence) + (row.call.before_main ? " (before main)" : "");
}

// Where ptrace is not allowed these tests skip themselves, except under CI.
class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = why_not_traceable(); !why.empty()) {
            if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
    }
};

TEST_F(Faults, EveryCallOfARunFailsCleanly) {
    std::vector<Row> rows;
    for (const Start& start : starts) {
        for (const Call& call : clean_trace(start)) {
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
                judge(it->row, *result);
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
}

// A new file is on disk only once its directory entry is: the run must sync
// the directory it created the file in.
TEST_F(Faults, NewFileHasItsDirectorySynced) {
    std::string trace;
    clean_trace(starts[0], &trace);
    std::smatch opened;
    static const std::regex directory(
        R"(openat\(AT_FDCWD, "etc/samba", [^)]*O_DIRECTORY[^)]*\) = (\d+))");
    ASSERT_TRUE(std::regex_search(trace, opened, directory)) << trace;
    EXPECT_NE(trace.find("fsync(" + opened[1].str() + ")"), std::string::npos) << trace;
}

}  // namespace
