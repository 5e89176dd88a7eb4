// The configuration as a run holds it: opened for appending (created when it
// is missing, through any links at the path), locked, and checked to be the
// file at the path; and the rounds in which a run tries again when it is not.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>

#include "outcome.hpp"
#include "syntax.hpp"

namespace papyrodesk {

// The configuration's path, fixed when the program is built: the unit that
// holds the program's main defines it.
extern const char* const smb_conf;
extern const std::size_t smb_conf_size;  // with its NUL

struct HeldFile {
    int fd = -1;
    bool created = false;  // by this run
    bool at_path = false;  // when the lock was taken
    // Only the bytes up to their NUL are ever read.
    std::array<char, PATH_MAX> name;  // of the file itself, past any link
    std::array<char, PATH_MAX> dir;   // its directory, once it is synced
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;  // when the lock was taken
};

// Opens and locks the configuration. Runs at the same moment, and any other
// writer that takes the same lock, wait for each other. When the file turns
// out not to be the one at the path (removed or replaced while this run
// waited for the lock), it is let go again and `at_path` is false. When the
// run ends here, the file may still be held, for the caller to give up.
std::optional<Outcome> hold(HeldFile& conf);

// Whether the path still names the file held; empty when it cannot be looked at.
std::optional<bool> is_at_path(const HeldFile& conf);

// Closes the file; what was written to it stays with it.
bool let_go(HeldFile& conf);

// The held file's bytes, for reading its end. A file cut short while it is
// read (by a writer that takes no lock) fails the read, and says so.
class HeldBytes final : public syntax::Source {
  public:
    explicit HeldBytes(const HeldFile& conf) : conf_(conf) {}
    bool read(std::span<char> into, std::uint64_t offset) const override;
    bool cut_short() const {
        return cut_short_;
    }

  private:
    const HeldFile& conf_;
    mutable bool cut_short_ = false;
};

// The rounds of a run that finds the file replaced, whether before or after it
// wrote: as many as fit before a deadline of a few seconds, with a short pause
// between them that grows, so that a busy writer that takes the same lock
// never makes a run give up.
class Rounds {
  public:
    // Pauses, and says whether there is time for another round.
    bool another();

  private:
    bool started_ = false;
    timespec deadline_{};
    long pause_ns_ = 0;
};

}  // namespace papyrodesk
