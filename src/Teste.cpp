// papyrodesk-shares: declare the document service's four work folders as
// shares of the file server, by appending their sections to its configuration.
//
// Exit 0: every section is in the file at the path, and on disk. Exit 1: one
// line says why not, and nothing this run wrote is left in the file at the
// path. Exit 2: one line says why not, and ends by saying, in parentheses,
// what the run had to leave behind.
//
// The unit that holds main has been named Teste since the project's first
// layout, and the build names it so; the name says nothing about what it does.

#include "append.hpp"
#include "held_file.hpp"
#include "outcome.hpp"
#include "process.hpp"
#include "run.hpp"

#include <limits.h>

#include <cstddef>

using namespace papyrodesk;

const char* const papyrodesk::program_name = "papyrodesk-shares";
const char* const papyrodesk::smb_conf = PAPYRODESK_SMB_CONF;
const std::size_t papyrodesk::smb_conf_size = sizeof PAPYRODESK_SMB_CONF;
static_assert(sizeof PAPYRODESK_SMB_CONF <= PATH_MAX, "the configuration's path is too long");

namespace {

// One round: the file held, its end read, the sections written after it and
// found where they were meant to go. Any step may send the run round again.
Step one_round(Run& run) {
    return in_turn(run, {hold, plan_append, write_sections, check_in_file});
}

// The one way a run ends: says why, unless it appended, and gives its status;
// a run that did not commit then lets through a signal that waited, which
// ends it as the caller that sent it expects.
int finish(Run& run) {
    say(run.outcome);
    if (run.outcome.status != Status::appended) {
        // Where the mask cannot be set back, a signal that waited ends the
        // run at its exit all the same, as it waited while the run wrote.
        static_cast<void>(release_signals(run.signals));
    }
    return exit_status(run.outcome);
}

}  // namespace

int main() {
    Run run;
    if (settle_process(run) == Step::failed) {
        return finish(run);
    }
    // A file put in the place of the one held, or rewritten in place, before
    // or after the write, gets the sections in turn, unless it already ends
    // with them.
    Rounds rounds;
    for (;;) {
        switch (one_round(run)) {
            case Step::done:
                commit(run);
                return finish(run);
            case Step::failed:
                give_up(run);
                return finish(run);
            case Step::again:
                // None of this run's bytes are in the file at the path now.
                static_cast<void>(release_signals(run.signals));
                if (rounds.another(run.outcome) == Step::failed) {
                    return finish(run);
                }
        }
    }
}
