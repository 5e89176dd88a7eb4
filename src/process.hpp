// The process around a run: what it inherits, and the signals that would end
// it half way through its write.
#pragma once

#include <optional>

#include "outcome.hpp"

namespace papyrodesk {

// Ignores SIGXFSZ, so that a file-size limit fails the write, which the run
// can take back, instead of killing it with part of a section in the file;
// and SIGPIPE, so that a message to a pipe nobody reads fails and the status
// still tells. Opens descriptors 0 to 2 on /dev/null where they are closed,
// so that the configuration can never be opened as standard error.
std::optional<Outcome> settle_process();

// From before the write until the run is committed or taken back, the
// terminating signals that can be caught wait, so that none leaves part of a
// section in the file.
bool hold_signals();

// Ends the process by a signal that waited, if one did: a run that did not
// commit then ends as a caller that sent the signal expects. Returns if none did.
void end_by_held_signal();

}  // namespace papyrodesk
