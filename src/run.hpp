// A run, and what it knows as it goes from one step to the next.
//
// The calling sequence (Teste.cpp's main):
//
//   settle_process                      once, before anything is held
//   round:  hold -> plan_append -> write_sections -> check_in_file
//   then:   commit                      when every step of the round is done
//           give_up                     when a step failed
//           release_signals, Rounds::another, round again
//                                       when a step said again
//
// What each step takes (+), keeps (=) and lets go (-) when it is done, of
// the descriptor of the file (fd), its flock (lock), its write lease (lease,
// where the kernel gives one), the signals held back (signals) and this
// run's bytes in the file (bytes):
//
//   step             fd  lock  lease  signals  bytes  what it reads or writes
//   settle_process   .   .     .      .        .      descriptors 0-2, dispositions
//   hold             +   +     +      =        .      open, flock, F_SETLEASE, fstat, stat
//   plan_append      =   =     =      =        .      the end of the file (pread)
//   write_sections   =   =     -      +        +      writev, lseek; fsync, the directory's
//   check_in_file    =   =     +      =        =      stat of the path, the end read back
//   commit           -   -     -      =        =      close: the bytes are the file's
//   give_up          -   -     -      =        -      the bytes cut back, only under the
//                                                     lease the kernel still grants
//                                                     (F_GETLEASE); a file it created
//                                                     and left empty removed
//
// The descriptor goes with its lock and its lease: a close lets all three go.
// Signals stay held from the write to the end of the run once it has
// committed (it exits 0), and are let go as the run fails or goes round, so
// that one that waited ends it then. A step that says again has let the
// file go: bytes of this run left in a file that was replaced stay with that
// file, and a round starts with nothing held. A step that fails leaves what
// it holds for give_up, which says in the outcome what it had to leave
// (status 2) or that nothing of the run's is left (status 1).
#pragma once

#include <cstddef>
#include <cstdint>

#include <array>

#include <initializer_list>

#include "held_file.hpp"
#include "outcome.hpp"
#include "process.hpp"
#include "syntax.hpp"
#include "verdict.hpp"

namespace papyrodesk {

// The bytes of an earlier round that another writer then rewrote the file
// over in place, and where they went; none when `length` is 0. An editor
// that read the file after they went in writes them back where they were.
struct EarlierBytes {
    Plan plan;
    std::uint64_t at = 0;
    std::size_t length = 0;
};

// The last piece of the end that the plan was made from, where it read
// further back; only the first `length` bytes are read.
struct PlannedEnd {
    std::array<char, syntax::piece_size> bytes;
    std::size_t length = 0;
};

struct Run {
    HeldFile conf;  // the hold's
    Plan plan;      // the append's, from here on
    PlannedEnd planned_end;
    Written written;
    EarlierBytes earlier;
    bool replaced = false;  // a round found the file replaced after this run wrote
    HeldSignals signals;    // the process's
    Outcome outcome;        // how the run ends, once a step has failed
};

inline Step fail(Run& run, const Outcome& why) {
    return fail(run.outcome, why);
}

// The steps of held_file and process, as the run takes them.
inline Step settle_process(Run& run) {
    return settle_process(run.outcome);
}
inline Step hold(Run& run) {
    // None of this run's bytes are in a file it has yet to hold: those an
    // earlier round wrote stayed with the file that was replaced.
    run.written = {};
    return hold(run.conf, run.outcome);
}

// Takes the steps in turn, as long as each is done; what the first that is
// not says.
inline Step in_turn(Run& run, std::initializer_list<Step (*)(Run&)> steps) {
    for (const auto step : steps) {
        if (const Step next = step(run); next != Step::done) {
            return next;
        }
    }
    return Step::done;
}

}  // namespace papyrodesk
