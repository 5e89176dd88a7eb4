#include "syntax.hpp"

#include <string.h>

#include <algorithm>

namespace papyrodesk::syntax {

namespace {

// Blanks as the server skips them; a CR of a CRLF line end is one of them.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The server's reading of a configuration, line by line, fed its bytes.
//
// A line whose last byte but blanks is a backslash is joined with the next
// one, whatever either line is: the server takes away that backslash and the
// blanks after it, and joins again while the joined text still ends in one.
// It skips the blanks that start a logical line, but not those that start a
// line joined to it. A logical line that starts with "#" or ";" is a comment
// and is never carried on; a comment line that a carried-on line runs into is
// part of it. "[Entrada]" starts a section of its own only where it starts
// the text of a logical line.
class LogicalLines {
  public:
    void feed(std::string_view bytes) {
        for (const char c : bytes) {
            feed(c);
        }
    }

    // Asks a copy, so that asking changes nothing.
    std::size_t line_feeds_before_header() const {
        LogicalLines ended = *this;
        std::size_t needed = 0;
        if (!ended.at_line_start_) {
            ended.feed('\n');
            needed = 1;
        }
        if (!ended.carries_on_) {
            return needed;
        }
        // Text that is only backslashes and blanks, starting with a
        // backslash, is all taken away at the last join.
        const bool taken_away_whole = !ended.has_text_ && ended.starts_with_backslash_;
        return needed + ended.backslashes_ - (taken_away_whole ? 1 : 0);
    }

  private:
    void feed(char c) {
        if (at_line_start_) {
            at_line_start_ = false;
            if (carries_on_) {
                --backslashes_;  // the one the server takes away at the join
                if (!has_text_ && starts_with_backslash_ && backslashes_ == 0) {
                    empty_ = true;
                }
            } else {
                skipping_blanks_ = true;
                comment_ = false;
                empty_ = true;
                has_text_ = false;
                backslashes_ = 0;
            }
        }
        if (c == '\n') {
            carries_on_ = !comment_ && backslashes_ > 0;
            at_line_start_ = true;
            return;
        }
        const bool blank = is_blank(c);
        if (blank && skipping_blanks_) {
            return;
        }
        if (!blank && skipping_blanks_) {
            skipping_blanks_ = false;
            comment_ = c == '#' || c == ';';
        }
        if (empty_) {
            empty_ = false;
            starts_with_backslash_ = c == '\\';
        }
        if (c == '\\') {
            ++backslashes_;
        } else if (!blank) {
            has_text_ = true;
            backslashes_ = 0;
        }
    }

    bool at_line_start_ = true;
    bool carries_on_ = false;       // the next line is joined to this logical line
    bool skipping_blanks_ = false;  // that start a logical line
    bool comment_ = false;
    // What the logical line's text holds so far.
    bool empty_ = true;
    bool starts_with_backslash_ = false;
    bool has_text_ = false;        // more than blanks and backslashes
    std::size_t backslashes_ = 0;  // in the blanks and backslashes that end it
};

// Where the server starts afresh, and the piece of the file it lies in.
struct Start {
    std::uint64_t read_from = 0;  // the first byte to read the logical lines from
    std::uint64_t piece_start = 0;
    // cppcheck-suppress unusedStructMember ; read through the optional find_start returns
    std::string_view last;  // the piece `read_from` lies in
};

// Looks back through the file for where the server starts afresh: at the
// last byte that is neither a blank nor a backslash and is followed on its
// line by blanks only (such a line carries nothing on), or at the top of the
// file. Or, nearer the end, at the start of the last line, not a comment,
// that has such a byte followed by backslashes: read on its own or joined to
// the ones before, it ends the same. Past the first of those, every line
// that is not a comment is empty or backslashes and blanks alone; where none
// of the latter comes before the last comment line, the reading starts
// there. Reads a piece at a time from the end, a line at a time, into
// `piece` or from where the source holds it; empty when the source failed.
std::optional<Start> find_start(Source& file, std::uint64_t size, std::span<char> piece) {
    // Of the line looked at, from its end back to the byte looked at:
    bool blanks_only_after = true;
    bool solid_after = false;                   // a byte that is neither a blank nor a backslash
    char first = '\n';                          // the first byte but blanks, so far
    std::optional<std::uint64_t> last_comment;  // where the last line that is one starts
    bool carried_into = false;                  // a line before it carries on
    // A line ends: whether it carries on, where a comment line comes after it.
    const auto line_ended = [&](std::uint64_t start) {
        if (first == '#' || first == ';') {
            last_comment = last_comment.value_or(start);
        } else if (!blanks_only_after && last_comment) {
            carried_into = true;
        }
        blanks_only_after = true;
        solid_after = false;
        first = '\n';
    };
    const auto afresh = [&](const Start& start) {
        return last_comment && !carried_into ? Start{*last_comment, *last_comment, {}} : start;
    };
    std::uint64_t end = size;
    std::string_view top;  // the piece that starts the file, once read
    while (end > 0) {
        const std::uint64_t from = end - std::min<std::uint64_t>(end, piece.size());
        const auto length = static_cast<std::size_t>(end - from);
        const std::optional<std::string_view> bytes = file.read(piece.first(length), from);
        if (!bytes) {
            return std::nullopt;
        }
        const char* const data = bytes->data();
        for (std::size_t i = length;;) {
            // Back over the backslashes and blanks that end the line, to a
            // byte that is neither, or to the line feed before them.
            std::size_t j = i;
            for (; !solid_after && j > 0 && data[j - 1] != '\n'; --j) {
                const char c = data[j - 1];
                if (c == '\\') {
                    blanks_only_after = false;
                    first = c;
                } else if (!is_blank(c) && blanks_only_after) {
                    return afresh(Start{from + j - 1, from, *bytes});
                } else if (!is_blank(c)) {
                    solid_after = true;
                    break;
                }
            }
            // Where the line starts in this piece, if it does: after a text,
            // at the line feed before it, found in one call.
            std::size_t begin = j;
            if (solid_after) {
                const void* feed = memrchr(data, '\n', j);
                begin = feed == nullptr
                            ? 0
                            : static_cast<std::size_t>(static_cast<const char*>(feed) - data) + 1;
            }
            const char* const text = std::find_if_not(data + begin, data + j, is_blank);
            first = text == data + j ? first : *text;
            if (begin == 0) {
                break;  // on into the piece before
            }
            if (solid_after && first != '#' && first != ';') {
                return Start{from + begin, from, *bytes};  // this line
            }
            line_ended(from + begin);
            i = begin - 1;
        }
        top = *bytes;
        end = from;
    }
    line_ended(0);
    return afresh(Start{0, 0, top});
}

}  // namespace

std::optional<std::size_t> line_feeds_before_header(Source& file, std::uint64_t size,
                                                    std::span<char> piece) {
    if (piece.empty()) {
        return std::nullopt;
    }
    const std::optional<Start> start = find_start(file, size, piece);
    if (!start) {
        return std::nullopt;
    }
    LogicalLines lines;
    // The piece the start was found in is still there to be read on from.
    const auto skip = static_cast<std::size_t>(start->read_from - start->piece_start);
    lines.feed({start->last.data() + skip, start->last.size() - skip});
    std::uint64_t at = start->piece_start + start->last.size();
    while (at < size) {
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - at, piece.size()));
        const std::optional<std::string_view> bytes = file.read(piece.first(length), at);
        if (!bytes) {
            return std::nullopt;
        }
        lines.feed(*bytes);
        at += length;
    }
    return lines.line_feeds_before_header();
}

std::size_t line_feeds_after(std::string_view text) {
    LogicalLines lines;
    lines.feed(text);
    return lines.line_feeds_before_header();
}

}  // namespace papyrodesk::syntax
