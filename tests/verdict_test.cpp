// What the run makes of its bytes as it finds them again, in-process: a row
// for each case that a writer beside the run can leave, in the words of the
// administrator who would meet it. The staged races hold the reads that feed
// these judgements to the file.

#include <gtest/gtest.h>

#include <string>

#include "sections.hpp"
#include "verdict.hpp"

namespace {

using papyrodesk::Look;
using papyrodesk::look_at_bytes;
using papyrodesk::Plan;
using papyrodesk::sections;
using papyrodesk::TakenBack;
using papyrodesk::Written;

// A run that put one line feed, then the sections, at offset 100.
const Plan plan{.line_feeds = 1};
const std::string ours = "\n" + std::string(sections);
constexpr std::uint64_t at = 100;
const std::uint64_t end = at + ours.size();
const Written written{.at = at, .length = ours.size(), .still_there = 0, .over = false};

// The last bytes of the run's from a section's header on, which a line feed
// of the run's comes before.
const std::string from_saida = ours.substr(ours.find("[Saida]"));

// Another writer's bytes, then `tail`: as long as the run's bytes.
std::string over_with(const std::string& writers_end, const std::string& tail) {
    return std::string(ours.size() - tail.size() - writers_end.size(), 'a') + writers_end + tail;
}

struct Case {
    const char* words;
    std::string found;  // from `at` on, to a byte past the run's end or the file's
    Written written;
    TakenBack taken;
    std::uint64_t left_at;
    std::size_t still_there;
    bool over;
    bool may_cut;
};

TEST(Verdict, WhatIsLeftOfTheRunsBytesAndWhetherTheyMayBeCut) {
    const Written over_tail{
        .at = end - from_saida.size(), .length = from_saida.size(), .over = true};
    const Case cases[] = {
        {"the file still ends with them", ours, written, TakenBack::not_all, at, ours.size(), false,
         true},
        {"another program appended behind them", ours + "[", written, TakenBack::not_all, at,
         ours.size(), false, false},
        {"the file cut into them, their first 200 left", ours.substr(0, 200), written,
         TakenBack::not_all, at, 200, false, true},
        {"the file cut into them, their first byte left", ours.substr(0, 1), written,
         TakenBack::not_all, at, 1, false, true},
        {"the file cut to where they began", "", written, TakenBack::cut_away, at, 0, false, false},
        {"their first bytes another writer's by chance",
         "\n[Ent" + std::string(ours.size() - 4, 'x'), written, TakenBack::cut_away, at, 0, false,
         false},
        {"all but their last byte the same, in a longer file",
         ours.substr(0, ours.size() - 1) + "xx", written, TakenBack::cut_away, at, 0, false, false},
        {"the file written anew to their end, the writer's last line an ordinary one",
         over_with("\n", from_saida), written, TakenBack::not_all, end - from_saida.size(),
         from_saida.size(), true, false},
        {"the file written anew to their end, the writer's bytes ending in an empty line",
         over_with("\n\n", from_saida), written, TakenBack::not_all, end - from_saida.size() - 1,
         from_saida.size() + 1, true, false},
        {"the file written anew to their end, the writer's last line carried into theirs",
         over_with("", from_saida), written, TakenBack::not_all, end - from_saida.size(),
         from_saida.size(), true, false},
        {"the file written anew, only the last line feed the same: the writer's own",
         over_with("", "\n"), written, TakenBack::cut_away, at, 0, false, false},
        {"the file written anew, their last two bytes left", over_with("", "s\n"), written,
         TakenBack::not_all, end - 2, 2, true, false},
        {"the file written anew, the writer's last line ended, their last line feed left",
         over_with("\n", "\n"), written, TakenBack::not_all, end - 1, 1, true, false},
        // A writer's own whole last line that is the end of one of theirs
        // cannot be told from theirs left after a writer's line: both are
        // said, as the remark says that the lines may be that writer's.
        {"the file written anew, the writer's last line the end of their last",
         over_with("\n", "ok = yes\n"), written, TakenBack::not_all, end - 9, 9, true, false},
        {"the file written anew to a shorter end, ending in an empty line: nothing said of them",
         std::string(200, 'a') + "\n\n", written, TakenBack::cut_away, at, 0, false, false},
        {"the file written anew to a longer end: nothing said of them",
         over_with("\n", from_saida) + "x", written, TakenBack::cut_away, at, 0, false, false},
        {"what was left is still there, and never cut", from_saida, over_tail, TakenBack::not_all,
         over_tail.at, from_saida.size(), true, false},
        {"what was left is gone", std::string(from_saida.size(), 'b'), over_tail,
         TakenBack::cut_away, over_tail.at, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        const Look look = look_at_bytes(c.found, c.written, plan);
        EXPECT_EQ(look.taken, c.taken);
        EXPECT_EQ(look.written.at, c.left_at);
        EXPECT_EQ(look.written.still_there, c.still_there);
        EXPECT_EQ(look.written.over, c.over);
        EXPECT_EQ(look.may_cut, c.may_cut);
        if (c.over) {
            // What is left is said from where it starts to the run's end.
            EXPECT_EQ(look.written.at + look.written.length, end);
        }
        if (c.taken == TakenBack::cut_away && !c.over) {
            EXPECT_EQ(look.written.length, 0U);  // nothing of the run's to say or cut
        }
    }
}

TEST(Verdict, WhatAPlanWritesAndHowMuchOfItATextHolds) {
    const Plan unfinished{.line_feeds = 0, .skip = 19};
    EXPECT_EQ(papyrodesk::size_of(unfinished), sections.size() - 19);
    EXPECT_TRUE(papyrodesk::is_written(sections.substr(19), unfinished));
    EXPECT_FALSE(papyrodesk::is_written("\n" + std::string(sections.substr(19)), unfinished));
    EXPECT_EQ(papyrodesk::bytes_in_common("\n[Entrada]\nx", plan), 11U);
    EXPECT_EQ(papyrodesk::last_bytes_in_common("x" + ours, plan), ours.size());
    EXPECT_EQ(papyrodesk::last_bytes_in_common("\n\n" + ours, plan), ours.size());
}

}  // namespace
