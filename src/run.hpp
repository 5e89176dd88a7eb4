// What a run knows as it goes, from one step to the next.
#pragma once

#include <cstddef>
#include <cstdint>

#include <array>

#include "held_file.hpp"
#include "outcome.hpp"
#include "syntax.hpp"

namespace papyrodesk {

// What goes after the end of the file: `line_feeds` line feeds, which the
// server needs before the first section, then the sections but their first
// `skip` bytes. Those are already in the file as a copy that a killed run
// left unfinished; or, at 419, the whole copy is, and nothing goes: a file
// put in the place of the one written that already ends with the sections,
// or that holds the bytes of an earlier round where they went.
struct Plan {
    std::size_t line_feeds = 0;
    std::size_t skip = 0;
};

inline bool operator==(const Plan& a, const Plan& b) {
    return a.line_feeds == b.line_feeds && a.skip == b.skip;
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
    bool replaced = false;           // a round found the file replaced after this run wrote
    std::size_t written_length = 0;  // bytes of this run in the file held, not taken back
    std::size_t still_there = 0;     // of those, how many the file still held at the last look
    std::uint64_t written_at = 0;    // where they went, as the kernel put them
    // Another writer wrote over the first of them: those still there are the
    // last `still_there`, from `written_at` on.
    bool written_over = false;
    // The bytes of an earlier round that another writer then rewrote the
    // file over in place, and where they went; none when `earlier_length`
    // is 0. An editor that read the file after they went in writes them
    // back where they were.
    Plan earlier_plan;
    std::uint64_t earlier_at = 0;
    std::size_t earlier_length = 0;
    // The last piece of the end that the plan was made from, when it read
    // further back; only the first `planned_length` bytes are read.
    std::array<char, syntax::piece_size> planned_end;
    std::size_t planned_length = 0;
    Outcome outcome;  // how the run ends, once a step has failed
};

// Ends the run with `why`.
inline Step fail(Run& run, const Outcome& why) {
    run.outcome = why;
    return Step::failed;
}

}  // namespace papyrodesk
