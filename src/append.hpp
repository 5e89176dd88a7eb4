// Appending the sections to the file held: what to write after reading its
// end, then the write, and the commit or the take-back.
#pragma once

#include <cstddef>
#include <optional>

#include "held_file.hpp"
#include "outcome.hpp"

namespace papyrodesk {

// The most line feeds that a run puts before the sections: more than any
// configuration needs, whose last line would have to end in as many backslashes.
inline constexpr std::size_t max_line_feeds = 4096;

struct Plan {
    std::size_t line_feeds = 0;
    std::size_t from = 0;  // the first byte of the sections to write: past an unfinished copy
    bool nothing = false;  // the file already ends with the sections
};

// Reads the end of the file held and plans what goes after it: the line feeds
// the server needs before the first section, or the rest of a copy that a
// killed run left unfinished. On a round after the file was replaced, a file
// that already ends with the sections (a copy of the file as written) gets
// nothing.
std::optional<Outcome> plan_append(const HeldFile& conf, bool after_replacement, Plan& plan);

// Writes the plan in one call, syncs the file and its directory, and makes
// sure that the file at the path holds what was written. The Outcome when the
// run ends there: appended, or failed once it took back what it could. Empty
// when another file took its place or it was rewritten in place: what was
// written stays where it went, and the file is let go.
std::optional<Outcome> append(HeldFile& conf, const Plan& plan);

// Gives up on the file before anything was written to it: if it is held,
// removes it when this run created it and it is still empty, and closes it.
// Ends with `why`.
Outcome abandon(HeldFile& conf, const Outcome& why);

}  // namespace papyrodesk
