// The configuration as a run holds it: opened for appending (created when it
// is missing, through any links at the path), locked, and checked to be the
// file at the path; and the rounds in which a run tries again when it is not.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <ctime>

#include "outcome.hpp"

namespace papyrodesk {

struct Run;

// The configuration's path, fixed when the program is built: the unit that
// holds the program's main defines it.
extern const char* const smb_conf;
extern const std::size_t smb_conf_size;  // with its NUL

struct HeldFile {
    int fd = -1;
    bool created = false;  // by this run
    // Only the bytes up to their NUL are ever read.
    std::array<char, PATH_MAX> name;  // of the file itself, past any link
    std::array<char, PATH_MAX> dir;   // its directory, once the run syncs it
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;  // when the lock was taken
};

// Opens and locks the configuration. Runs at the same moment, and any other
// writer that takes the same lock, wait for each other. Again, with nothing
// held, when the file turns out not to be the one at the path (removed or
// replaced while this run waited for the lock). When the run fails here, the
// file may still be held, for the one who gives up to let go.
Step hold(Run& run);

// Whether the path still names the file held: done when it does, again when
// it names another file or none, failed when it cannot be looked at.
Step still_at_path(Run& run);

// Closes the file; what was written to it stays with it. A close has nothing
// to say about bytes that this run is leaving to whoever replaced the file.
void let_go(HeldFile& conf);

// The rounds of a run that finds the file replaced or changed under it: as
// many as fit before a deadline of a few seconds, with a short pause between
// them that grows, so that a busy writer that takes the same lock never makes
// a run give up.
class Rounds {
  public:
    // Pauses, and gives another round; fails the run at the deadline, or when
    // the clock cannot be read.
    Step another(Run& run);

  private:
    bool started_ = false;
    timespec deadline_{};
    long pause_ns_ = 0;
};

}  // namespace papyrodesk
