// The turns of events that no file system gives on demand, given by a small
// library preloaded into the program (shim/turns.cpp): a path that names
// another file at every look, a clock that cannot be read, a write cut short,
// a message of the C library's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace fs = std::filesystem;

namespace {

using harness::Child;
using harness::conf_name;
using harness::message;
using harness::Scratch;
using harness::shares;
using harness::slurp;

const std::string unfinished = "[global]\n   workgroup = WORKGROUP";

Child with(std::vector<std::string> settings) {
    Child child;
    child.env = std::move(settings);
    child.env.push_back(std::string("LD_PRELOAD=") + SHIM);
    return child;
}

// The pauses a run asked for, in nanoseconds, as the shim logged them.
std::vector<std::int64_t> pauses_in(const fs::path& log_file) {
    std::ifstream log(log_file);
    std::vector<std::int64_t> pauses;
    for (std::int64_t ns = 0; log >> ns;) {
        pauses.push_back(ns);
    }
    return pauses;
}

// Beside a writer that replaces the file each time the run opens it, the run
// goes round, pausing a little longer each time, and gives up after the
// deadline, with nothing written. The shim's clock moves by the pauses the
// run asks for, and they are not slept.
TEST(Rounds, GiveUpAtTheDeadlineWithPausesThatGrow) {
    Scratch scratch;
    scratch.put_conf(unfinished);
    const fs::path pauses_log = scratch.dir() / "pauses";
    const harness::Outcome outcome = harness::run_tool(
        scratch, {}, with({"SHIM_REPLACED=1", "SHIM_PAUSES=" + pauses_log.string()}));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, message("cannot append to " + conf_name +
                                   ": another program kept replacing or rewriting it"));
    EXPECT_EQ(slurp(scratch.conf()), unfinished);

    const std::vector<std::int64_t> pauses = pauses_in(pauses_log);
    ASSERT_FALSE(pauses.empty()) << "the run never paused";
    EXPECT_EQ(pauses.front(), 1'000'000);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(pauses[i], std::min<std::int64_t>(2 * pauses[i - 1], 64'000'000))
                << "pause " << i;
        }
        total += pauses[i];
    }
    // Ten seconds of pauses on a clock that moves by them alone: the
    // deadline, not a number of rounds, with at most one pause past it.
    EXPECT_GE(total, 10'000'000'000);
    EXPECT_LT(total, 10'000'000'000 + 64'000'000);
}

// A lock that another program holds and never lets go (a run stopped while
// it holds it) is waited for a minute, by a run and by a preview alike; then
// each says so, having changed nothing. The minute is the shim's, of pauses
// not slept.
TEST(Rounds, ALockHeldForAMinuteIsSaid) {
    const struct {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {"a run",
         TOOL,
         {},
         message("cannot lock " + conf_name + ": another program held its lock for a minute")},
        {"a preview",
         PREVIEW,
         {conf_name},
         "papyrodesk-shares-preview: cannot lock " + conf_name +
             ": another program held its lock for a minute\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        scratch.put_conf(unfinished);
        const int holder = open(scratch.conf().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        const fs::path pauses_log = scratch.dir() / "pauses";
        Child child = with({"SHIM_PAUSES=" + pauses_log.string()});
        child.program = c.program;
        const harness::Outcome outcome = harness::run_tool(scratch, c.args, child);
        close(holder);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.said);
        EXPECT_EQ(slurp(scratch.conf()), unfinished);
        std::int64_t total = 0;
        for (const std::int64_t ns : pauses_in(pauses_log)) {
            total += ns;
        }
        EXPECT_GE(total, 60'000'000'000);
        EXPECT_LT(total, 60'000'000'000 + 64'000'000);
    }
}

TEST(Rounds, AClockThatCannotBeReadIsSaid) {
    Scratch scratch;
    scratch.put_conf(unfinished);
    const harness::Outcome outcome =
        harness::run_tool(scratch, {}, with({"SHIM_REPLACED=1", "SHIM_CLOCK_FAILS=1"}));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              message("cannot read the clock for " + conf_name + ": Invalid argument"));
    EXPECT_EQ(slurp(scratch.conf()), unfinished);
}

// A write that stops short goes on from the byte where it stopped, once.
TEST(Writes, AShortWriteIsCarriedOnFromWhereItStopped) {
    struct Row {
        std::size_t first_write;
        int status;
        std::string err;
        std::string after;
    };
    const std::vector<Row> rows = {
        {1, 0, "", unfinished + "\n" + shares()},
        {2, 0, "", unfinished + "\n" + shares()},
        {200, 0, "", unfinished + "\n" + shares()},
        {419, 0, "", unfinished + "\n" + shares()},
        // Nothing written and no error: the run cannot go on, and says so.
        {0, 1, message("cannot append to " + conf_name + ": the write took no bytes"), unfinished},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("a first write of " + std::to_string(row.first_write) + " bytes");
        Scratch scratch;
        scratch.put_conf(unfinished);
        const harness::Outcome outcome = harness::run_tool(
            scratch, {}, with({"SHIM_SHORT_WRITE=" + std::to_string(row.first_write)}));
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.err, row.err);
        EXPECT_EQ(slurp(scratch.conf()), row.after);
    }
}

// With standard error closed by its caller, a message that the C library
// writes on its own while the run holds the file goes nowhere near the file.
TEST(Process, AMessageWhileTheFileIsHeldGoesNowhereNearIt) {
    Scratch scratch;
    scratch.put_conf(unfinished);
    Child child = with({"SHIM_SAYS=*** a message of the C library's own\n"});
    child.stderr_closed = true;
    const harness::Outcome outcome = harness::run_tool(scratch, {}, child);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(slurp(scratch.conf()), unfinished + "\n" + shares());
}

}  // namespace
