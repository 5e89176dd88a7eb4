// What the file server reads once a run has appended to a configuration
// whose last lines end unfinished, carried on, or as comments: testparm is
// the judge, not this project's idea of the syntax.
//
// For every configuration the run must leave the earlier sections as the
// server read them before, make the four shares sections of their own, and
// put no line feed in front of them that the server does not need.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using harness::Scratch;
using harness::shares;

const std::string data_share = "[data]\n   path = /srv/data\n   comment = scans\n";

// What testparm prints of a configuration, or nothing when it cannot run.
std::optional<std::string> testparm(const fs::path& conf) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string path = conf.string();
    std::vector<char*> argv{const_cast<char*>("testparm"), const_cast<char*>("-s"), path.data(),
                            nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "testparm", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string printed = harness::read_all(out[0]);
    if (spawned != 0 || harness::status_of(pid) != 0) {
        return std::nullopt;
    }
    return printed;
}

std::optional<std::string> testparm_of(const fs::path& dir, const std::string& name,
                                       const std::string& bytes) {
    const fs::path file = dir / name;
    harness::write_file(file, bytes);
    return testparm(file);
}

// How testparm prints the four shares, after whatever comes before them.
const std::string& shares_as_read() {
    static const std::string read = [] {
        Scratch scratch;
        const std::string all = testparm_of(scratch.dir(), "shares.conf", shares()).value_or("");
        // From the blank lines that end the section before.
        const auto at = all.find("\n\n\n[Entrada]");
        return at == std::string::npos ? std::string() : all.substr(at + 1);
    }();
    return read;
}

// The verdict on one configuration: "" when the run did right.
std::string judge(const std::string& before, std::optional<std::size_t> line_feeds_expected) {
    Scratch scratch;
    scratch.put_conf(before);
    const harness::Outcome outcome = harness::run_tool(scratch);
    if (outcome.status != 0 || !outcome.out.empty() || !outcome.err.empty()) {
        return "exit " + std::to_string(outcome.status) + ": " + outcome.out + outcome.err;
    }
    const std::string after = harness::slurp(scratch.conf());
    if (!after.starts_with(before) || !after.ends_with(shares()) ||
        after.size() < before.size() + shares().size()) {
        return "the run did not append the sections after the file's own bytes";
    }
    const std::string between =
        after.substr(before.size(), after.size() - before.size() - shares().size());
    if (between.find_first_not_of('\n') != std::string::npos) {
        return "the run put something but line feeds before the sections";
    }
    const std::size_t line_feeds = between.size();
    if (line_feeds_expected && line_feeds != *line_feeds_expected) {
        return std::to_string(line_feeds) + " line feeds went first, not " +
               std::to_string(*line_feeds_expected);
    }

    // Read right: the file up to the sections reads as it did (unless a
    // value was carried on into nothing at the very end, which anything that
    // follows changes), and the sections read as they do on their own.
    const auto as_before = testparm_of(scratch.dir(), "before.conf", before);
    const std::string prefix = before + between;
    const auto as_prefix = testparm_of(scratch.dir(), "prefix.conf", prefix);
    const auto as_after = testparm(scratch.conf());
    if (!as_before || !as_prefix || !as_after || shares_as_read().empty()) {
        return "testparm failed";
    }
    const bool carried_into_nothing = as_before->find("\\\n") != std::string::npos;
    if (*as_prefix != *as_before && !carried_into_nothing) {
        return "the line feeds changed what the server reads:\n" + *as_before + "\nbecame\n" +
               *as_prefix;
    }
    if (*as_after != *as_prefix + shares_as_read()) {
        return "the server reads the file so:\n" + *as_after;
    }

    // And no line feed too many: with one fewer the server reads it wrong
    // (an unfinished line is always ended, so that the header starts a line).
    const std::size_t least = before.empty() || before.back() == '\n' ? 0 : 1;
    if (line_feeds > least) {
        const std::string fewer = before + between.substr(1);
        const auto as_fewer = testparm_of(scratch.dir(), "fewer.conf", fewer + shares());
        const auto as_fewer_prefix = testparm_of(scratch.dir(), "fewer-prefix.conf", fewer);
        if (as_fewer && as_fewer_prefix && *as_fewer == *as_fewer_prefix + shares_as_read()) {
            return std::to_string(line_feeds) + " line feeds went first; " +
                   std::to_string(line_feeds - 1) + " were enough";
        }
    }
    return "";
}

struct Case {
    std::string name;
    std::string before;
    std::optional<std::size_t> line_feeds;  // none: whatever testparm needs
};

// Runs the cases a few per core at a time; returns the failures, one a case.
std::vector<std::string> judge_all(const std::vector<Case>& cases) {
    std::vector<std::string> failures;
    std::mutex guard;
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> workers;
    const unsigned parallel = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < parallel; ++w) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < cases.size(); i = next++) {
                std::string verdict = judge(cases[i].before, cases[i].line_feeds);
                if (!verdict.empty()) {
                    std::lock_guard lock(guard);
                    failures.push_back(cases[i].name + ": " + verdict + "\nthe file was:\n" +
                                       cases[i].before);
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    return failures;
}

// Where testparm is missing these tests skip themselves, except under CI.
class Guard : public ::testing::Test {
  protected:
    void SetUp() override {
        Scratch scratch;
        if (!testparm_of(scratch.dir(), "probe.conf", data_share) || shares_as_read().empty()) {
            HARNESS_SKIP_UNLESS_CI("testparm (samba-common-bin) cannot run here");
        }
    }
};

TEST_F(Guard, EndsOfFilesThatMatter) {
    const std::string blanks_4095(4095, ' ');
    const std::string comment_4k = "# " + std::string(4094, 'c');
    const std::vector<Case> cases = {
        {"a file ending in a line feed", data_share, 0},
        {"an empty file", "", 0},
        {"an unfinished last line", data_share + "   read only = yes", 1},
        {"a continued last line", data_share + "   comment = one \\\n", 1},
        {"a continued last line, CRLF", data_share + "   comment = one \\\r\n", 1},
        {"blanks after the backslash", data_share + "   comment = one \\ \t\v\f\r\n", 1},
        {"a final backslash and no line feed", data_share + "   comment = one \\", 2},
        {"two backslashes", data_share + "   read only = yes\n   comment = scans \\\\\n", 2},
        {"two backslashes, CRLF", data_share + "   comment = scans \\\\\r\n", 2},
        {"two backslashes, no line feed", data_share + "   comment = scans \\\\", 3},
        {"two backslashes apart", data_share + "   comment = a \\ \\\n", 2},
        {"two backslashes in [global]", "[global]\n   comment = a \\\\\n", 2},
        {"a blank line carried on by two backslashes", data_share + "   comment = a \\\\\n\n", 1},
        {"a comment is not carried on", data_share + "; not carried on \\\n", 0},
        {"an indented comment is not carried on", data_share + "\t# not carried on \\\n", 0},
        {"a comment carried on from the line before",
         data_share + "   comment = one \\\n   # two \\\n", 1},
        {"a header carried on", data_share + "[notes] \\\n", 1},
        {"a line of one backslash", data_share + "\\\n", 0},
        {"a line of two backslashes", data_share + "\\\\\n", 1},
        {"a backslash and 4095 blanks", data_share + "   comment = a \\\n" + blanks_4095, 1},
        {"a backslash, a line feed and 4095 blanks",
         data_share + "   comment = a \\" + blanks_4095 + "\n", 1},
        {"a 4 KiB comment that a continued line runs into",
         data_share + "   comment = a \\\n" + comment_4k + " \\\n", 1},
        {"a 4 KiB comment of its own", data_share + comment_4k + " \\\n", 0},
        // The most line feeds a run puts before the sections; one more is refused.
        {"4095 backslashes and no line feed",
         data_share + "   comment = a " + std::string(4095, '\\'), 4096},
        {"4096 backslashes", data_share + "   comment = a " + std::string(4096, '\\') + "\n", 4096},
    };
    for (const std::string& failure : judge_all(cases)) {
        ADD_FAILURE() << failure;
    }
}

// Comment lines of exactly `size` bytes, which the server reads as nothing.
std::string comment_lines(std::size_t size) {
    std::string lines;
    while (size - lines.size() > 64) {
        lines += "#" + std::string(62, '-') + "\n";
    }
    const std::size_t rest = size - lines.size();
    lines += rest == 1 ? "\n" : "#" + std::string(rest - 2, '-') + "\n";
    return lines;
}

// A copy that a killed run left unfinished, cut after every one of its
// bytes. A killed write stops at a page boundary of the file, so there: the
// next run finishes it, and the server then reads the file as it read the
// file before that copy, and the four shares after it. Where the server would
// not read the copy's first line as a header, no run left it there. Nor did
// one where the file does not end at a page boundary: those are an
// administrator's own lines. Both are left as they are, and a whole copy
// follows.
TEST_F(Guard, UnfinishedCopiesAreFinishedOnlyAtAPageBoundary) {
    struct Before {
        const char* name;
        std::string text;  // the file before the copy, with the line feeds a run puts
        bool finished;     // whether the run finishes the copy at a page boundary
    };
    const std::vector<Before> befores = {
        {"a file ending in a line feed", data_share, true},
        {"a continued line and the line feeds a run puts", data_share + "   comment = a \\\n\n",
         true},
        {"comment lines only", "", true},
        {"a continued line that would carry the copy on", data_share + "   comment = a \\\n",
         false},
    };
    constexpr std::size_t page = 4096;
    std::vector<std::string> failures;
    std::mutex guard;
    std::atomic<std::size_t> next = 0;
    const std::size_t count = 2 * befores.size() * (shares().size() - 1);
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < 2 * std::max(1u, std::thread::hardware_concurrency()); ++w) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) {
                const Before& before = befores[i % befores.size()];
                const bool at_page = (i / befores.size()) % 2 == 0;
                const std::size_t k = 1 + i / (2 * befores.size());
                // Padded at the top to end at a page boundary, or one byte short of it.
                const std::string padded =
                    comment_lines(page - before.text.size() - k - (at_page ? 0 : 1)) + before.text;
                const std::string unfinished_copy = padded + shares().substr(0, k);
                const bool finished = before.finished && at_page;
                std::string verdict;
                Scratch scratch;
                scratch.put_conf(unfinished_copy);
                const harness::Outcome outcome = harness::run_tool(scratch);
                const std::string after = harness::slurp(scratch.conf());
                if (outcome.status != 0 || !outcome.err.empty()) {
                    verdict = "exit " + std::to_string(outcome.status) + ": " + outcome.err;
                } else if (finished && after != padded + shares()) {
                    verdict = "the copy was not finished byte for byte";
                } else if (!finished &&
                           (!after.starts_with(unfinished_copy) || !after.ends_with(shares()) ||
                            after.size() < unfinished_copy.size() + shares().size())) {
                    verdict = "no whole copy was appended after it";
                } else if (!finished && before.finished &&
                           after != unfinished_copy +
                                        (unfinished_copy.ends_with('\n') ? "" : "\n") + shares()) {
                    verdict = "more went before the whole copy than the line's own end";
                } else if (finished) {
                    const auto as_before = testparm_of(scratch.dir(), "before.conf", padded);
                    const auto as_after = testparm(scratch.conf());
                    if (!as_before || !as_after || *as_after != *as_before + shares_as_read()) {
                        verdict = "the server reads the file so:\n" + as_after.value_or("");
                    }
                }
                if (!verdict.empty()) {
                    std::lock_guard lock(guard);
                    failures.push_back(
                        std::string(before.name) +
                        (at_page ? ", at a page boundary" : ", off a page boundary") +
                        ", the first " + std::to_string(k) + " bytes: " + verdict);
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    for (const std::string& failure : failures) {
        ADD_FAILURE() << failure;
    }
}

// Tails built at random from the pieces that matter, with a fixed seed so
// that a failure comes back on the next run.
TEST_F(Guard, GeneratedEndsOfFiles) {
    constexpr int count = 400;
    const std::vector<std::string> starts = {"",
                                             "   comment = scans",
                                             "   path = /srv/other",
                                             "[hdr]",
                                             "# note",
                                             "; note",
                                             "\t# note",
                                             "\\",
                                             "\\\\"};
    const std::vector<std::string> ends = {"", "", " \\", "\\", " \\\\", " \\ \\", "\\\\\\"};
    const std::vector<std::string> blanks = {"", "", " ", "\t", "\r", "\v", "\f", " \t "};
    const std::vector<std::string> line_ends = {"\n", "\n", "\r\n"};
    std::mt19937 random(20261218);
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    std::vector<Case> cases;
    for (int i = 0; i < count; ++i) {
        std::string before = data_share;
        const int lines = std::uniform_int_distribution<int>(1, 5)(random);
        for (int line = 0; line < lines; ++line) {
            std::string text = pick(blanks) + pick(starts) + pick(ends) + pick(blanks);
            // Now and then a line long enough to cross a piece of 4 KiB.
            if (std::uniform_int_distribution<int>(0, 15)(random) == 0) {
                text = text.starts_with("#") ? text + std::string(4096, 'c')
                                             : text + std::string(4096, ' ');
            }
            const bool last = line == lines - 1;
            before += text + (last && std::uniform_int_distribution<int>(0, 3)(random) == 0
                                  ? ""
                                  : pick(line_ends));
        }
        cases.push_back({"generated case " + std::to_string(i), before, std::nullopt});
    }
    for (const std::string& failure : judge_all(cases)) {
        ADD_FAILURE() << failure;
    }
}

}  // namespace

namespace {

// A writer that takes no lock rewrites the file in place, as cp or a shell's
// > does, at a moment of its own while a run appends; the new file has no
// last line feed. Whichever comes first, a run that exits 0 leaves a file
// that the server loads: the run's bytes never land straight after the new
// last line.
TEST_F(Guard, AnInPlaceRewriterBesideRunsNeverLeavesAFileTheServerRefuses) {
    constexpr int trials = 300;
    const std::string rewritten = "[global]\n   workgroup = OTHER\n" + data_share +
                                  "   comment = " + std::string(400, 'c') + "\n" +
                                  "   browseable = no";
    std::vector<std::string> failures;
    std::mutex guard;
    std::atomic<int> next = 0;
    std::atomic<int> finished_first = 0;
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < std::max(2u, std::thread::hardware_concurrency()); ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(20261219 + w);
            std::uniform_int_distribution<int> delay_us(0, 2500);
            for (int i = next++; i < trials; i = next++) {
                Scratch scratch;
                scratch.put_conf(data_share);
                int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
                int err[2];
                if (devnull < 0 || pipe2(err, O_CLOEXEC) != 0) {
                    ADD_FAILURE() << "cannot make the run's pipes";
                    return;
                }
                const pid_t pid = harness::start(scratch, {}, {}, devnull, err[1]);
                close(devnull);
                close(err[1]);
                usleep(static_cast<useconds_t>(delay_us(random)));
                {
                    std::ofstream out(scratch.conf(), std::ios::binary | std::ios::trunc);
                    out << rewritten;
                }
                const std::string said = harness::read_all(err[0]);
                const int status = harness::status_of(pid);
                const std::string after = harness::slurp(scratch.conf());
                std::string verdict;
                if (status != 0) {
                    verdict = "exit " + std::to_string(status) + ": " + said;
                } else if (after != rewritten && !after.ends_with(shares())) {
                    // A take-back that a rewrite overtook may cut the rewrite
                    // (no lock, no guarantee): the sections must still follow.
                    verdict = "the file is now:\n" + after;
                } else if (!testparm(scratch.conf())) {
                    verdict = "testparm refuses the file:\n" + after;
                }
                finished_first += after == rewritten ? 1 : 0;
                if (!verdict.empty()) {
                    std::lock_guard lock(guard);
                    failures.push_back("trial " + std::to_string(i) + ": " + verdict);
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    for (const std::string& failure : failures) {
        ADD_FAILURE() << failure;
    }
    // The rewrite came after the run, which had nothing to say about it, in
    // some trials; in the others the run saw it.
    std::cout << finished_first << " of " << trials << " runs ended before the rewrite\n";
}

}  // namespace
