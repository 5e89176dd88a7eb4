// Appending the sections to the file held: what to write after reading its
// end, then the write, the check that it landed where it was planned, and
// the commit or the take-back.
#pragma once

#include <cstddef>

#include "outcome.hpp"
#include "run.hpp"

namespace papyrodesk {

// Reads the end of the file held and plans what goes after it: the line feeds
// the server needs before the first section, or the rest of a copy that a
// killed run left unfinished, or nothing where a file that replaced the one
// written already ends with the sections. Again when the file turns out
// shorter than it was when locked.
Step plan_append(Run& run);

// Writes what the plan puts after the end, in one call when nothing stops it.
// The count of bytes that went: fewer than `size_of(plan)` where a call
// failed, errno saying why, or took none and said nothing, errno 0.
std::size_t write_plan(int fd, const Plan& plan);

// Writes the plan, with every signal that could end the run held, and syncs
// the file and its directory. Again, with its bytes taken back, when they
// did not land where the plan was made.
Step write_sections(Run& run);

// Makes sure that the file at the path holds what was written, where it was
// planned. Again when another file took its place (what was written stays
// with the file held) or another writer rewrote it in place (this run's bytes
// taken back where they are still there).
Step check_in_file(Run& run);

// Closes the file, whose sections are now in the file at the path and on
// disk: what a close says from here on says nothing about them (close(2)).
void commit(Run& run);

// Gives up on the file, once a step failed: takes back what this run wrote,
// as long as the file still ends with those very bytes, removes the file
// when this run created it and it is still empty, and closes it; the outcome
// then says what it had to leave.
void give_up(Run& run);

}  // namespace papyrodesk
