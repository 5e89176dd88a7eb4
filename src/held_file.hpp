// The configuration as a run holds it: opened for appending (created when it
// is missing, through any links at the path), locked, leased where a lease is
// to be had, and checked to be the file at the path; and the rounds in which
// a run tries again when it is not.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <ctime>

#include "outcome.hpp"

namespace papyrodesk {

struct HeldFile {
    int fd = -1;
    bool created = false;  // by this run
    // Only the bytes up to their NUL are ever read.
    std::array<char, PATH_MAX> name;  // of the file itself, past any link
    std::array<char, PATH_MAX> dir;   // its directory, once the run syncs it
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;  // when the lock was taken
    // A write lease: while it is held, every other open of the file and every
    // truncate(2) of it waits, so that no writer that takes no lock can
    // change it under the run.
    bool leased = false;
};

// The pauses between a run's tries at something another process holds: from
// the first, doubling up to the last.
inline constexpr long first_pause_ns = 1'000'000;
inline constexpr long longest_pause_ns = 64'000'000;

// How long a run, or a preview, waits for the lock that another run or
// program holds: runs hold it for milliseconds, so only a holder that is
// stopped or stuck makes one give up, having changed nothing.
inline constexpr long long lock_waiting_ns = 60'000'000'000;

// Pauses that grow: the first as long as `first_pause_ns`, then each twice
// as long as the one before, up to `longest_pause_ns`. A signal that cuts one
// short only shortens it.
class Pauses {
  public:
    void pause();
    // All the pauses so far, as they were asked for.
    long long total_ns() const {
        return total_ns_;
    }

  private:
    long next_ns_ = first_pause_ns;
    long long total_ns_ = 0;
};

// Opens `path` without waiting on a FIFO or a device, and waits for another
// process's lease on the file, as long as a run's rounds at most: the
// kernel then asks the holder to give it up, and the open is made again in
// growing pauses. -1 with errno as the last open set it.
int open_waiting_for_lease(const char* path, int flags);

// Opens, locks and leases the configuration. Runs at the same moment, and any
// other writer that takes the same lock, wait for each other; a run waiting
// for the lock keeps the file open only for a try at it, so that the one
// holding it can have its lease. Where no lease can be had (another process
// keeps the file open, a file system without leases, a run that neither owns
// the file nor may lease it), the run goes on without one. Again, with
// nothing held, when the file is no longer the one at the path. A run that
// fails here may still hold the file, for the one who gives up to let go.
Step hold(HeldFile& conf, Outcome& outcome);

// Whether the path still names the file held: done when it does, again when
// it names another file or none, failed when it cannot be looked at.
Step still_at_path(const HeldFile& conf, Outcome& outcome);

// Gives up the lease on the file held, once the run's bytes went in where it
// planned them: no open of the file waits for the disk to sync. A lease the
// kernel does not take back goes with the file when it is closed.
void give_up_lease(HeldFile& conf);

// Asks for a lease on the file held again, as `hold` does, where the run has
// none: after a writer that kept it from the run has closed the file.
void lease_again(HeldFile& conf);

// Whether the run's lease still keeps every writer out, asked of the kernel
// at that moment: a writer that waits for it has it given up (F_UNLCK), and
// taken away after the lease-break time, which a run stopped long enough
// outlasts; a reader that waits leaves it keeping writers out (F_RDLCK).
// False for a run that has no lease, and where the kernel cannot say.
bool lease_keeps_writers_out(const HeldFile& conf);

// Closes the file, which gives up its lease; what was written to it stays
// with it, and a close has nothing to say about it. errno stays as it was,
// for the failure that the caller is about to say.
void close_held(HeldFile& conf);

// The rounds of a run that finds the file replaced or changed under it: as
// many as fit in ten seconds, with a pause between them that grows, so that
// a busy writer that takes the same lock never makes a run give up.
class Rounds {
  public:
    // Pauses, and gives another round; fails the run at the deadline, or when
    // the clock cannot be read.
    Step another(Outcome& outcome);

  private:
    bool started_ = false;
    timespec deadline_{};
    Pauses pauses_;
};

}  // namespace papyrodesk
