// The four share sections as one run appends them, and how to tell a copy
// of them that a killed run left unfinished at the end of the file.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "share_table.hpp"

namespace papyrodesk {

inline constexpr std::array<char, share_table_size> sections_bytes = [] {
    std::array<char, share_table_size> all{};
    std::size_t at = 0;
    for (auto block : share_table) {
        for (const char c : block) {
            all[at++] = c;
        }
    }
    return all;
}();

// The 419 bytes, in the order they are written.
inline constexpr std::string_view sections{sections_bytes.data(), sections_bytes.size()};

// Five whole lines a block, as the share table's checks hold.
inline constexpr std::size_t section_line_count = 5 * share_table.size();

constexpr std::array<std::size_t, section_line_count> line_starts() {
    std::array<std::size_t, section_line_count> starts{};
    std::size_t line = 0;
    for (std::size_t at = 0; at < sections.size(); ++at) {
        if (at == 0 || sections[at - 1] == '\n') {
            starts[line++] = at;
        }
    }
    return starts;
}

// Where each line of the sections starts, the first at 0.
inline constexpr std::array<std::size_t, section_line_count> section_lines = line_starts();

// The first or last `n` bytes of `text`, at most all of it, and whether it
// ends with `end`. std::string_view's substr, which these would otherwise
// take, throws past the end and so brings in the C++ runtime; these cannot.
constexpr std::string_view first_bytes(std::string_view text, std::size_t n) {
    text.remove_suffix(text.size() - std::min(n, text.size()));
    return text;
}
constexpr std::string_view last_bytes(std::string_view text, std::size_t n) {
    text.remove_prefix(text.size() - std::min(n, text.size()));
    return text;
}
constexpr bool ends_with(std::string_view text, std::string_view end) {
    return last_bytes(text, end.size()) == end;
}

// A write that a fatal signal cuts short stops where the kernel checks for
// one: at the end of a page of the file. Every page size Linux uses is a
// multiple of this one.
inline constexpr std::uint64_t smallest_page = 4096;

// How many bytes of the sections, from their first, the file already ends
// with as a copy that a killed run could not finish: 0 when it does not end
// so, and never all 419. `end` is the end of a file of `file_size` bytes. The
// copy must start a line, as every run starts it, and the file must end at a
// page boundary, as only a killed write leaves it: an administrator's own
// lines that happen to read as the first of the sections are not a copy.
constexpr std::size_t unfinished_copy_length(std::string_view end, std::uint64_t file_size) {
    if (file_size % smallest_page != 0 || end.empty()) {
        return 0;
    }
    // A copy cut short ends in one of its lines, with what the file's last
    // line holds: so it can only be as long as one of the places where a
    // line of the sections starts, and that line so far. The longest first.
    // The bytes after the last line feed; all of them when there is none
    // (rfind then gives npos, and npos + 1 wraps to 0), and then no copy fits.
    const std::size_t last_line_length = end.size() - 1 - end.rfind('\n');
    for (std::size_t line = section_lines.size(); line > 0; --line) {
        const std::size_t length = section_lines[line - 1] + last_line_length;
        // The file is longer than any unfinished copy, so a line feed goes before it.
        if (length > 0 && length < sections.size() && length < end.size() &&
            end[end.size() - length - 1] == '\n' && ends_with(end, first_bytes(sections, length))) {
            return length;
        }
    }
    return 0;
}

// Enough of the end of the file to tell: the longest unfinished copy, and
// the byte before it.
inline constexpr std::size_t unfinished_copy_window = share_table_size;

static_assert(first_bytes(sections, 10) == "[Entrada]\n" &&
              ends_with(sections, "guest ok = yes\n"));
static_assert(unfinished_copy_length("[global]\n[Entr", smallest_page) == 5);
static_assert(unfinished_copy_length("[global]\n[Entr", 14) == 0);
static_assert(unfinished_copy_length("x[Entr", smallest_page) == 0);
static_assert(unfinished_copy_length(sections, smallest_page) == 0);

}  // namespace papyrodesk
