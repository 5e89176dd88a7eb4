// What a run knows as it goes, from one step to the next.
#pragma once

#include <cstddef>
#include <cstdint>

#include <array>

#include "held_file.hpp"
#include "outcome.hpp"
#include "syntax.hpp"

namespace papyrodesk {

// What goes after the end of the file: the line feeds the server needs
// before the first section, then the sections from their byte `from` on
// (past a copy that a killed run left unfinished; all 419 past a copy that is
// already whole, after a replacement, which then gets nothing).
struct Plan {
    std::size_t line_feeds = 0;
    std::size_t from = 0;
};

inline bool operator==(const Plan& a, const Plan& b) {
    return a.line_feeds == b.line_feeds && a.from == b.from;
}

// The kernel's signal mask as the run found it, while it holds the others.
struct HeldSignals {
    std::uint64_t before = 0;
    bool held = false;
};

struct Run {
    HeldFile conf;
    Plan plan;
    HeldSignals signals;
    bool replaced = false;    // a round found the file replaced after this run wrote
    std::size_t written = 0;  // bytes of this run in the file held, not taken back
    std::size_t there = 0;    // of those, how many the file still reached at the last look
    // Another writer wrote over the first of them, and those still there are
    // the last `there`, from `start` on.
    bool written_over = false;
    std::uint64_t start = 0;  // where they went, as the kernel put them
    // The bytes of an earlier round that another writer then rewrote the
    // file over in place, and where they went; none when `carried_length`
    // is 0. An editor that read the file after they went in writes them
    // back where they were.
    Plan carried_plan;
    std::uint64_t carried_at = 0;
    std::size_t carried_length = 0;
    // The last piece of the end that the plan was made from, when it read
    // further back; only the first `planned_length` bytes are read.
    std::array<char, syntax::piece_size> planned_end;
    std::size_t planned_length = 0;
    Outcome end;  // how the run ends, once a step has failed
};

// Ends the run with `why`.
inline Step fail(Run& run, const Outcome& why) {
    run.end = why;
    return Step::failed;
}

}  // namespace papyrodesk
