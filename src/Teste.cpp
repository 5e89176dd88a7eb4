// papyrodesk-shares: declare the document service's four work folders as
// shares of the file server, by appending their sections to its configuration.
//
// Exit 0: every section is in the file at the path, and on disk. Exit 1: one
// line says why not, and nothing was appended to the file at the path. Exit 2:
// one line says why not, and ends by saying, in parentheses, what the run had
// to leave behind.

#include "append.hpp"
#include "held_file.hpp"
#include "outcome.hpp"
#include "process.hpp"

#include <limits.h>

#include <cstddef>

using namespace papyrodesk;

const char* const papyrodesk::smb_conf = PAPYRODESK_SMB_CONF;
const std::size_t papyrodesk::smb_conf_size = sizeof PAPYRODESK_SMB_CONF;
static_assert(sizeof PAPYRODESK_SMB_CONF <= PATH_MAX, "the configuration's path is too long");

namespace {

// The one way a run ends: says why, unless it appended, and gives its status,
// or the signal that waited while it wrote when it did not commit.
int finish(const Outcome& outcome) {
    const int status = report(outcome);
    if (outcome.status != Status::appended) {
        end_by_held_signal();
    }
    return status;
}

}  // namespace

int main() {
    if (const auto end = settle_process()) {
        return finish(*end);
    }
    // A file put in the place of the one held, before or after the write,
    // gets the sections in turn, unless it already ends with them.
    Rounds rounds;
    bool wrote = false;
    do {
        HeldFile conf;
        if (const auto end = hold(conf)) {
            return finish(abandon(conf, *end));
        }
        if (!conf.at_path) {
            continue;
        }
        Plan plan;
        if (const auto end = plan_append(conf, wrote, plan)) {
            return finish(abandon(conf, *end));
        }
        if (!wrote && !hold_signals()) {
            return finish(abandon(conf, failed("hold the signals for", smb_conf)));
        }
        wrote = true;
        if (const auto end = append(conf, plan)) {
            return finish(*end);
        }
    } while (rounds.another());
    return finish(refused("append to", smb_conf, "it was replaced each time it was opened"));
}
