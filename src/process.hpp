// The process around a run: what it inherits, and the signals that would end
// it half way through its write.
#pragma once

#include <cstdint>

#include "outcome.hpp"

namespace papyrodesk {

// The kernel's signal mask as the run found it, while it holds the others.
struct HeldSignals {
    std::uint64_t before = 0;
    bool held = false;
};

// Ignores SIGXFSZ, so that a file-size limit fails the write, which the run
// can take back, instead of killing it with part of a section in the file;
// SIGPIPE, so that a message to a pipe nobody reads fails and the status
// still tells; and SIGIO, the notice that another process waits for the
// run's lease. Opens descriptors 0 to 2 on /dev/null where they are closed,
// so that the configuration can never be opened as standard error.
Step settle_process(Outcome& outcome);

// While the run's bytes are in flight, in the file at the path but not yet
// committed or taken back, every signal that could end the run waits: all
// but those the kernel sends for the process's own faults, which cannot
// wait. Holding them again while they are held changes nothing.
bool hold_signals(HeldSignals& signals);

// Lets the signals that waited through, as before they were held: one that
// arrived meanwhile ends the run now, by its own default action, as any
// program ends by it. For a run with none of its bytes in the file at the
// path: between rounds, and once it failed. It cannot fail with a mask that
// a successful call returned; false, with errno, were it to.
bool release_signals(HeldSignals& signals);

}  // namespace papyrodesk
