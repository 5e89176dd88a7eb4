// The turns of events that no file system gives on demand, given by a small
// library preloaded into the program (shim/turns.cpp): a path that names
// another file at every look, a clock that cannot be read, a write cut short.

#include <gtest/gtest.h>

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

    std::ifstream log(pauses_log);
    std::vector<std::int64_t> pauses;
    for (std::int64_t ns = 0; log >> ns;) {
        pauses.push_back(ns);
    }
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

}  // namespace
