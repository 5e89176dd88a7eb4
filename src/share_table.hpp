// The four share sections that papyrodesk-shares appends to the file
// server's configuration, byte for byte and in the order they are written.
//
// Each block is stored whole, as it lands in the file. The checks below run
// in the compiler, so an edit that breaks a length, a line end or the shape of
// a section does not build.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace papyrodesk {

// The document service's folders all live below this directory.
inline constexpr std::string_view work_root = "/var/papyrodesk";

inline constexpr std::array<std::string_view, 4> share_table{
    "[Entrada]\n"
    "   path = /var/papyrodesk/Entrada\n"
    "   browseable = yes\n"
    "   read only = no\n"
    "   guest ok = yes\n",

    "[Saida]\n"
    "   path = /var/papyrodesk/Saida\n"
    "   browseable = yes\n"
    "   read only = no\n"
    "   guest ok = yes\n",

    // This block indents "browseable" by four spaces. The bytes are fixed
    // (and the server ignores leading white space), so it stays that way.
    "[Originais Processados]\n"
    "   path = /var/papyrodesk/Originais_Processados\n"
    "    browseable = yes\n"
    "   read only = no\n"
    "   guest ok = yes\n",

    "[Erro]\n"
    "   path = /var/papyrodesk/Erro\n"
    "   browseable = yes\n"
    "   read only = no\n"
    "   guest ok = yes\n",
};

inline constexpr std::array<std::size_t, 4> share_block_sizes{100, 96, 129, 94};
inline constexpr std::size_t share_table_size = 419;

namespace check {

constexpr std::size_t total_size() {
    std::size_t total = 0;
    for (auto block : share_table) {
        // cppcheck-suppress useStlAlgorithm ; a plain loop reads best in a compile-time check
        total += block.size();
    }
    return total;
}

constexpr bool sizes_as_recorded() {
    for (std::size_t i = 0; i < share_table.size(); ++i) {
        if (share_table[i].size() != share_block_sizes[i]) {
            return false;
        }
    }
    return true;
}

// Plain ASCII that the server reads the same way everywhere: no NUL, no
// carriage return, no tab, nothing at or above 0x80.
constexpr bool plain_ascii(std::string_view block) {
    return std::none_of(block.begin(), block.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == 0 || byte >= 0x80 || c == '\r' || c == '\t';
    });
}

// Five lines, each ending in exactly one line feed, none of them blank.
constexpr bool five_whole_lines(std::string_view block) {
    if (block.empty() || block.back() != '\n') {
        return false;
    }
    std::size_t lines = 0;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < block.size(); ++i) {
        if (block[i] == '\n') {
            if (i == line_start) {
                return false;
            }
            ++lines;
            line_start = i + 1;
        }
    }
    return lines == 5;
}

constexpr std::string_view line(std::string_view block, std::size_t n) {
    for (; n > 0; --n) {
        block.remove_prefix(block.find('\n') + 1);
    }
    return block.substr(0, block.find('\n'));
}

constexpr std::string_view share_name(std::string_view block) {
    auto header = line(block, 0);
    return header.substr(1, header.size() - 2);
}

constexpr bool header_is_section(std::string_view block) {
    auto header = line(block, 0);
    return header.size() > 2 && header.front() == '[' && header.back() == ']' &&
           share_name(block).find_first_of("[]") == std::string_view::npos;
}

// The folder is the work root, a slash, and the share name with an
// underscore for each space.
constexpr bool path_names_own_folder(std::string_view block) {
    constexpr std::string_view prefix = "   path = ";
    auto path_line = line(block, 1);
    if (!path_line.starts_with(prefix)) {
        return false;
    }
    auto folder = path_line.substr(prefix.size());
    if (!folder.starts_with(work_root) || folder.size() <= work_root.size() ||
        folder[work_root.size()] != '/') {
        return false;
    }
    auto leaf = folder.substr(work_root.size() + 1);
    auto name = share_name(block);
    if (leaf.size() != name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (leaf[i] != (name[i] == ' ' ? '_' : name[i])) {
            return false;
        }
    }
    return true;
}

constexpr bool line_is(std::string_view block, std::size_t n, std::string_view indent,
                       std::string_view text) {
    auto l = line(block, n);
    return l.starts_with(indent) && l.substr(indent.size()) == text;
}

constexpr bool grants_guest_write(std::string_view block, std::string_view browse_indent) {
    return line_is(block, 2, browse_indent, "browseable = yes") &&
           line_is(block, 3, "   ", "read only = no") && line_is(block, 4, "   ", "guest ok = yes");
}

constexpr bool every_block(bool (*holds)(std::string_view)) {
    for (auto block : share_table) {
        if (!holds(block)) {
            return false;
        }
    }
    return true;
}

static_assert(sizes_as_recorded(), "a share block's length changed");
static_assert(total_size() == share_table_size, "the share table is not 419 bytes");
static_assert(every_block(plain_ascii), "a share block holds a byte outside plain ASCII");
static_assert(every_block(five_whole_lines), "a share block is not five lines ending in LF");
static_assert(every_block(header_is_section), "a share block does not start with [name]");
static_assert(every_block(path_names_own_folder), "a share's path is not its own folder");
static_assert(grants_guest_write(share_table[0], "   ") &&
                  grants_guest_write(share_table[1], "   ") &&
                  grants_guest_write(share_table[2], "    ") &&
                  grants_guest_write(share_table[3], "   "),
              "a share block's parameters changed");

}  // namespace check

}  // namespace papyrodesk
