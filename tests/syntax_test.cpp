// The units that know the configuration's syntax and the sections' bytes,
// in-process and without the file server: the backward search for where the
// server starts afresh must give the answer of a plain reading of the whole
// end, front to back, however the end is cut into pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sections.hpp"
#include "syntax.hpp"

namespace {

using papyrodesk::sections;
using papyrodesk::unfinished_copy_length;
namespace syntax = papyrodesk::syntax;

// A file held in memory, which counts what is read of it.
class Text final : public syntax::Source {
  public:
    explicit Text(std::string bytes) : bytes_(std::move(bytes)) {}
    std::optional<std::string_view> read(std::span<char> into, std::uint64_t offset) override {
        if (offset > bytes_.size() || into.size() > bytes_.size() - offset) {
            return std::nullopt;
        }
        std::memcpy(into.data(), bytes_.data() + offset, into.size());
        read_ += into.size();
        return std::string_view(into.data(), into.size());
    }
    std::size_t bytes_read() const {
        return read_;
    }

  private:
    std::string bytes_;
    std::size_t read_ = 0;
};

std::optional<std::size_t> backward(const std::string& text, std::size_t piece_size) {
    std::vector<char> piece(piece_size);
    Text file(text);
    return syntax::line_feeds_before_header(file, text.size(), piece);
}

// Ends built at random from the bytes that matter to the server.
std::string generated_end(std::mt19937& random) {
    static const std::vector<std::string> parts = {
        " ",  "\t", "\r", "\v", "\f",        "\\",  "\\\\", "\n",      "\n",
        "\n", "#",  ";",  "a",  "comment =", "[h]", "\r\n", " \\\n\n", "x \\\\"};
    std::uniform_int_distribution<std::size_t> part(0, parts.size() - 1);
    const int length = std::uniform_int_distribution<int>(0, 24)(random);
    std::string text;
    for (int i = 0; i < length; ++i) {
        text += parts[part(random)];
    }
    return text;
}

TEST(Syntax, BackwardSearchAgreesWithAForwardReading) {
    std::mt19937 random(20261218);
    std::uniform_int_distribution<std::size_t> piece_size(1, 40);
    for (int i = 0; i < 40000; ++i) {
        const std::string text = generated_end(random);
        const std::size_t size = i % 4 == 0 ? syntax::piece_size : piece_size(random);
        const std::size_t forward = syntax::line_feeds_after(text);
        ASSERT_EQ(backward(text, size), forward) << "pieces of " << size << " bytes, the end was:\n"
                                                 << testing::PrintToString(text);
    }
}

TEST(Syntax, EveryPieceBoundaryOfAShortEnd) {
    const std::vector<std::string> ends = {
        "",
        "\n",
        "[data]\n   comment = a \\\\\n",
        "   comment = a \\\\\n\n",
        "   comment = one \\\n   # two \\\n",
        "# not carried on \\\n",
        "\\\n",
        "\\\\\n",
        "   comment = scans \\\\",
        "   read only = yes",
    };
    for (const std::string& text : ends) {
        SCOPED_TRACE(testing::PrintToString(text));
        const std::size_t forward = syntax::line_feeds_after(text);
        for (std::size_t size = 1; size <= text.size() + 1; ++size) {
            EXPECT_EQ(backward(text, size), forward) << "pieces of " << size << " bytes";
        }
    }
}

TEST(Syntax, AnswersWithoutChangingAnything) {
    const std::string text = "   comment = a \\\\\n";
    std::vector<char> piece(syntax::piece_size);
    Text file(text);
    const auto first = syntax::line_feeds_before_header(file, text.size(), piece);
    EXPECT_EQ(first, syntax::line_feeds_before_header(file, text.size(), piece));
    EXPECT_EQ(first, 2U);
}

TEST(Syntax, ReadsOnePieceOfAFileOfOrdinaryLines) {
    std::string text;
    while (text.size() < 1 << 20) {
        text += "   # a comment line of a large configuration\n";
    }
    std::vector<char> piece(syntax::piece_size);
    Text file(text);
    EXPECT_EQ(syntax::line_feeds_before_header(file, text.size(), piece), 0U);
    EXPECT_LE(file.bytes_read(), 2 * syntax::piece_size);
}

// Lines that each start with "#" and end in a backslash are each a comment
// where the first of them starts afresh: read back to there once, and not
// again forwards. Where the first is joined to a line before, or a line of
// backslashes alone comes before the last, they are read again, and the
// answer is the same as a forward reading's.
TEST(Syntax, ALastMiBOfCommentLinesIsReadOnce) {
    std::string lines;
    while (lines.size() < 1 << 20) {
        lines += "   # carried on \\\n";
    }
    // what comes before them, and whether they are read once
    const std::pair<std::string, bool> cases[] = {
        {"[data]\n   path = /srv\n", true},
        {"", true},
        {"[data]\n\n# last \\\n\n", true},
        {"   comment = joined to them \\\n", false},
        {"\\\n", false},
        {"[data]\n \\ \n", false},
    };
    for (const auto& [before, once] : cases) {
        SCOPED_TRACE(testing::PrintToString(before));
        for (const std::string& after : {std::string(), std::string("\\\n"), std::string(" x")}) {
            const std::string text = before + lines + after;
            std::vector<char> piece(syntax::piece_size);
            Text file(text);
            EXPECT_EQ(syntax::line_feeds_before_header(file, text.size(), piece),
                      syntax::line_feeds_after(text));
            if (once) {
                EXPECT_LE(file.bytes_read(), lines.size() * 11 / 10)
                    << testing::PrintToString(after);
            }
        }
    }
}

TEST(Syntax, AFailedReadIsNoAnswer) {
    std::vector<char> piece(syntax::piece_size);
    // One byte more than there is: the read fails.
    Text file("[data]\n");
    EXPECT_EQ(syntax::line_feeds_before_header(file, 8, piece), std::nullopt);
    EXPECT_EQ(syntax::line_feeds_before_header(file, 7, {}), std::nullopt);
}

// Only a file that ends at a page boundary can end in a copy that a killed
// write left unfinished; anywhere else the same bytes are an
// administrator's own, and not a copy.
TEST(Sections, AnUnfinishedCopyIsFoundAtEveryLengthAtAPageBoundary) {
    const std::string before = "[global]\n   workgroup = WORKGROUP\n";
    constexpr std::uint64_t page = 4096;
    for (std::size_t k = 1; k < sections.size(); ++k) {
        SCOPED_TRACE("the first " + std::to_string(k) + " bytes");
        const std::string copy(sections.substr(0, k));
        EXPECT_EQ(unfinished_copy_length(before + copy, page), k);
        EXPECT_EQ(unfinished_copy_length(before + copy, 3 * page), k);
        for (const std::uint64_t size :
             {page - 1, page + 1, page + k, std::uint64_t{before.size() + k}}) {
            EXPECT_EQ(unfinished_copy_length(before + copy, size), 0U) << "in a file of " << size;
        }
        // Not from the start of a line: not a copy that a run began (a
        // shorter one may still end it, from a later line).
        EXPECT_LT(unfinished_copy_length(before + "x" + copy, page), k);
    }
    EXPECT_EQ(unfinished_copy_length(before + std::string(sections), page), 0U);
    EXPECT_EQ(unfinished_copy_length(before, page), 0U);
    EXPECT_EQ(unfinished_copy_length("", 0), 0U);
}

}  // namespace
