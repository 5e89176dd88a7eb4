// The preview against the run itself: for each end a configuration may have,
// what the preview prints is what a run then appends, byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace fs = std::filesystem;

namespace {

using harness::Child;
using harness::Outcome;
using harness::run_tool;
using harness::Scratch;
using harness::shares;
using harness::slurp;

Outcome preview(const Scratch& scratch, const std::vector<std::string>& args) {
    Child child;
    child.program = PREVIEW;
    return run_tool(scratch, args, child);
}

// A file of `size` bytes that ends with the first `k` bytes of a copy: at a
// page's end, where a killed write stops, when `size` is a multiple of 4096.
std::string torn(std::size_t size, std::size_t k) {
    std::string pad = "#" + std::string(size - k - 2, '-') + "\n";
    return pad + shares().substr(0, k);
}

struct End {
    std::string name;
    std::optional<std::string> content;  // none: no file
};

std::vector<End> ends() {
    const std::string global = "[global]\n   workgroup = WORKGROUP\n";
    std::vector<End> all = {
        {"no file", std::nullopt},
        {"an empty file", ""},
        {"a last line with its line feed", global},
        {"a last line without one", global + "   comment = a"},
        {"a last line carried on", global + "   comment = a \\\n"},
        {"a carried-on last line without its line feed", global + "   comment = a\\\\"},
        {"a last line of blanks", global + "   "},
        {"a byte that is not UTF-8", global + "# caf\xe9\n"},
        {"a whole copy already", global + shares()},
        {"the first bytes of a copy, not at a page's end", global + shares().substr(0, 100)},
    };
    for (std::size_t k = 1; k < shares().size(); ++k) {
        all.push_back({"unfinished copy of " + std::to_string(k), torn(4096, k)});
    }
    return all;
}

TEST(Preview, PrintsWhatTheRunThenAppends) {
    for (const End& end : ends()) {
        SCOPED_TRACE(end.name);
        Scratch scratch;
        fs::create_directories(scratch.conf().parent_path());
        if (end.content) {
            harness::write_file(scratch.conf(), *end.content);
        }
        const Outcome shown = preview(scratch, {harness::conf_name});
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.err, "");
        const Outcome ran = run_tool(scratch);
        ASSERT_EQ(ran.status, 0) << ran.err;
        ASSERT_EQ(slurp(scratch.conf()), end.content.value_or("") + shown.out);
    }
}

TEST(Preview, SaysWhyItCannotTell) {
    Scratch scratch;
    fs::create_directories(scratch.dir() / "etc/samba");
    harness::write_file(scratch.conf(), "[global]\n   comment = a " + std::string(5000, '\\'));
    const std::string conf = harness::conf_name;
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, "usage: papyrodesk-shares-preview FILE\n"},
        {{conf, conf}, "usage: papyrodesk-shares-preview FILE\n"},
        {{""}, "usage: papyrodesk-shares-preview FILE\n"},
        {{"etc/samba"}, "papyrodesk-shares-preview: cannot read etc/samba: not a regular file\n"},
        {{conf},
         "papyrodesk-shares-preview: cannot append to " + conf +
             ": its last line is carried on too many times\n"},
        {{std::string(4096, 'a')},
         "papyrodesk-shares-preview: cannot open " + std::string(4096, 'a') +
             ": File name too long\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const Outcome shown = preview(scratch, c.args);
        EXPECT_EQ(shown.status, 1);
        EXPECT_EQ(shown.out, "");
        EXPECT_EQ(shown.err, c.err);
    }
}

}  // namespace
