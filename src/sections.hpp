// The four share sections as one run appends them, and how to tell a copy
// of them that a killed run left unfinished at the end of the file.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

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

// The first or last `n` bytes of `text`, at most all of it. Unlike
// std::string_view's own, none of these can throw, and so none brings in the
// C++ runtime.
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

// Where the next "[" is, from `from` on: memchr at run time, and a loop that
// the compiler can follow in the checks below.
constexpr std::size_t next_bracket(std::string_view text, std::size_t from) {
    if (std::is_constant_evaluated()) {
        for (std::size_t at = from; at < text.size(); ++at) {
            if (text[at] == '[') {
                return at;
            }
        }
        return std::string_view::npos;
    }
    return text.find('[', from);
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
constexpr std::size_t torn_copy_length(std::string_view end, std::uint64_t file_size) {
    if (file_size % smallest_page != 0) {
        return 0;
    }
    // Every copy starts with "[": only where one starts a line can a copy
    // start, and the first such place gives the longest. The file is longer
    // than any unfinished copy, so a line feed goes before it.
    const std::size_t earliest = end.size() - std::min(end.size(), sections.size() - 1);
    for (std::size_t at = next_bracket(end, earliest); at != std::string_view::npos;
         at = next_bracket(end, at + 1)) {
        const bool starts_line = at > 0 && end[at - 1] == '\n';
        const std::size_t length = end.size() - at;
        if (starts_line && last_bytes(end, length) == first_bytes(sections, length)) {
            return length;
        }
    }
    return 0;
}

// Enough of the end of the file to tell: the longest unfinished copy, and
// the byte before it.
inline constexpr std::size_t torn_copy_window = share_table_size;

static_assert(first_bytes(sections, 10) == "[Entrada]\n" &&
              ends_with(sections, "guest ok = yes\n"));
static_assert(torn_copy_length("[global]\n[Entr", smallest_page) == 5);
static_assert(torn_copy_length("[global]\n[Entr", 14) == 0);
static_assert(torn_copy_length("x[Entr", smallest_page) == 0);
static_assert(torn_copy_length(sections, smallest_page) == 0);

}  // namespace papyrodesk
