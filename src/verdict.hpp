// What the run makes of the bytes it reads back: where its own are, whether
// they are whole, and what it may take back. Decisions only, over the bytes
// and the facts the steps found; no system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace papyrodesk {

// The most line feeds that a run puts before the sections: more than any
// configuration needs, whose last line would have to end in as many backslashes.
inline constexpr std::size_t max_line_feeds = 4096;

// What goes after the end of the file: `line_feeds` line feeds, which the
// server needs before the first section, then the sections but their first
// `skip` bytes, already in the file as a copy that a killed run left
// unfinished; at 419, nothing goes: a file that replaced the one written
// ends with the sections, or holds the bytes of an earlier round.
struct Plan {
    std::size_t line_feeds = 0;
    std::size_t skip = 0;
    friend bool operator==(const Plan&, const Plan&) = default;
};

// This run's bytes in the file held, once it has written: `length` of them,
// from `at`, where the kernel put them, and not taken back.
struct Written {
    std::uint64_t at = 0;
    std::size_t length = 0;
    std::size_t still_there = 0;  // of those, how many the file still held at the last look
    bool over = false;  // another wrote over their first: those still there are their last
};

// How many bytes the plan puts after the end, and what they are: its line
// feeds, then its part of the sections.
std::size_t size_of(const Plan& plan);
std::string_view line_feeds_of(const Plan& plan);
std::string_view sections_of(const Plan& plan);

// Whether `text` is what the plan writes.
bool is_written(std::string_view text, const Plan& plan);

// How many of the first (last) bytes of `text` are the first (last) bytes of
// what the plan writes.
std::size_t bytes_in_common(std::string_view text, const Plan& plan);
std::size_t last_bytes_in_common(std::string_view text, const Plan& plan);

// What became of this run's bytes in the file held, once it tried to take
// them back.
enum class TakenBack : std::uint8_t {
    all,       // none of them are left: there were none, or this run cut them
    cut_away,  // another writer cut the file to where they began, or wrote over them
    // `written.still_there` of them are still there, from `written.at` on,
    // where a call failed or they may not be cut.
    not_all,
};

// What a look at this run's bytes found, from `found`, what the file holds
// from where they went, up to one byte past their end: what is left of them,
// and whether every byte from `written.at` to the file's end is this run's,
// so that a cut there, under a lease that keeps every other writer out, takes
// them back and nothing else.
struct Look {
    TakenBack taken;
    Written written;
    bool may_cut = false;
};
Look look_at_bytes(std::string_view found, Written written, const Plan& plan);

}  // namespace papyrodesk
