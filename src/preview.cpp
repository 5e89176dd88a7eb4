// papyrodesk-shares-preview: prints the bytes that a run of papyrodesk-shares
// would append to the file given, and changes nothing: the line feeds the
// server needs before the first section, then the sections; after a copy
// that a killed run left unfinished, only the rest of it. A file that is not
// there gets the sections, as a run that creates it writes them.
//
// Exit 0: the bytes are on standard output. Exit 1: one line says why not.
// Exit 2: the arguments are not one file; the usage line says what they are.

#include "append.hpp"
#include "held_file.hpp"
#include "outcome.hpp"
#include "posix.hpp"
#include "process.hpp"
#include "run.hpp"
#include "sections.hpp"
#include "share_table.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

using namespace papyrodesk;

namespace {

// The file given, as the run's units name it in their messages.
std::array<char, PATH_MAX> given;

constexpr const char* cut_as_read = "another program cut it as it was read";

// Opens the file given for reading, and takes the lock that a run takes,
// shared: a run at the same moment is waited for, as a run waits for one,
// and then seen whole.
// Done with no descriptor when there is no file.
Step open_given(Run& run) {
    HeldFile& conf = run.conf;
    conf.fd = open_waiting_for_lease(given.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (conf.fd < 0) {
        return errno == ENOENT ? Step::done : fail(run, failed("open", given.data()));
    }
    Pauses pauses;
    while (restarting([&] { return flock(conf.fd, LOCK_SH | LOCK_NB); }) != 0) {
        if (errno != EWOULDBLOCK) {
            return fail(run, failed("lock", given.data()));
        }
        if (pauses.total_ns() >= lock_waiting_ns) {
            return fail(run, refused("lock", given.data(), reasons::lock_held));
        }
        pauses.pause();
    }
    struct stat held = {};
    if (restarting([&] { return fstat(conf.fd, &held); }) != 0) {
        return fail(run, failed("stat", given.data()));
    }
    if (!S_ISREG(held.st_mode)) {
        return fail(run, refused("read", given.data(), "not a regular file"));
    }
    conf.size = held.st_size;
    return Step::done;
}

// Plans as a run does, from the end of the file read under the lock.
Step plan(Run& run) {
    if (run.conf.fd < 0) {
        return Step::done;  // all the sections, as a run that creates the file writes them
    }
    const Step planned = plan_append(run);
    if (planned == Step::again) {
        return fail(run, refused("read", given.data(), cut_as_read));
    }
    return planned;
}

// Whether `text` starts with the header line of one of the four sections.
bool starts_with_header(std::string_view text) {
    return std::any_of(share_table.begin(), share_table.end(), [&](std::string_view block) {
        return text.starts_with(block.substr(0, block.find('\n') + 1));
    });
}

// How a look for a part of a copy ended, and where it found one.
// A failed look leaves errno 0 where the file was cut short as it was read.
enum class Part : std::uint8_t { none, found, failed };
struct Look {
    Part part;
    std::uint64_t at = 0;
};

// The file read forwards in pieces, so that each line start is looked at
// with as many bytes after it as the sections have.
std::array<char, (1 << 16) + share_table_size> pieces;

// Finds, in the first `size` bytes of the file held, the first line that is the header
// of one of the four sections outside every whole copy of them: what is left
// of a copy that another writer wrote over the first of, or a share of one of
// their names.
Look first_part(const HeldFile& conf, std::uint64_t size) {
    std::uint64_t base = 0;  // the offset of pieces[0]
    std::size_t filled = 0;
    std::uint64_t next = 0;  // the next line start to look at
    bool in_line = false;    // `next` is a line already looked at: on to its end
    for (;;) {
        const std::uint64_t end = base + filled;
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(pieces.size() - filled, size - end));
        if (want > 0) {
            const ssize_t got = restarting([&] {
                return pread(conf.fd, pieces.data() + filled, want, static_cast<off_t>(end));
            });
            if (got <= 0) {
                errno = got == 0 ? 0 : errno;
                return {Part::failed};
            }
            filled += static_cast<std::size_t>(got);
        }
        const bool all = base + filled == size;
        const std::string_view bytes(pieces.data(), filled);
        while (next < base + filled) {
            const auto i = static_cast<std::size_t>(next - base);
            if (in_line) {
                const std::size_t line_feed = bytes.find('\n', i);
                if (line_feed == std::string_view::npos) {
                    next = base + filled;
                    break;
                }
                next = base + line_feed + 1;
                in_line = false;
            } else if (!all && filled - i < sections.size()) {
                break;  // more bytes first
            } else if (bytes.substr(i).starts_with(sections)) {
                next += sections.size();
            } else if (starts_with_header(bytes.substr(i))) {
                return {Part::found, next};
            } else {
                in_line = true;
            }
        }
        if (all) {
            return {Part::none};
        }
        // What is still to be looked at goes first; a line longer than the
        // pieces is gone through to its end.
        const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(next - base, filled));
        std::memmove(pieces.data(), pieces.data() + kept, filled - kept);
        base += kept;
        filled -= kept;
    }
}

// Says where the file holds a part of a copy of the sections, or a share of
// one of their names, which a run leaves as they are and the administrator
// should look at; what is printed stays the same. A copy that a killed run
// left unfinished at the end, which the bytes printed finish, is none.
Step look_for_parts(Run& run) {
    if (run.conf.fd < 0) {
        return Step::done;
    }
    const Look found =
        first_part(run.conf, static_cast<std::uint64_t>(run.conf.size) - run.plan.skip);
    if (found.part == Part::failed) {
        return fail(run, errno != 0 ? failed("read", given.data())
                                    : refused("read", given.data(), cut_as_read));
    }
    if (found.part == Part::found) {
        say_found(given.data(),
                  "a part of a copy of the sections, or a share of one of their names,", found.at);
    }
    return Step::done;
}

Step print(Run& run) {
    if (write_plan(STDOUT_FILENO, run.plan) != size_of(run.plan)) {
        return fail(run, errno != 0
                             ? failed("write to", "standard output")
                             : refused("write to", "standard output", "the write took no bytes"));
    }
    return Step::done;
}

// Standard output that the caller closed is no place for the answer, nor is
// the /dev/null that settling the process opens in its place.
Step have_output(Run& run) {
    return fcntl(STDOUT_FILENO, F_GETFD) < 0 ? fail(run, failed("write to", "standard output"))
                                             : Step::done;
}

// The steps of a look, each of which may end it.
Step look(Run& run) {
    return in_turn(run, {have_output, settle_process, open_given, plan, look_for_parts, print});
}

// Status 2, apart from the 1 of a file that cannot be told about, so that a
// script can tell a call it got wrong from a configuration it cannot read.
int usage() {
    static constexpr char line[] = "usage: papyrodesk-shares-preview FILE\n";
    static_cast<void>(write(STDERR_FILENO, line, sizeof line - 1));
    return 2;
}

// The preview takes no options; a name that starts with a dash is taken for
// one, as `--help` would be, and a file of that name is given as ./--help.
bool is_one_file(int argc, char** argv) {
    return argc == 2 && argv[1][0] != '\0' && argv[1][0] != '-';
}

}  // namespace

const char* const papyrodesk::program_name = "papyrodesk-shares-preview";
const char* const papyrodesk::smb_conf = given.data();
const std::size_t papyrodesk::smb_conf_size = given.size();

int main(int argc, char** argv) {
    if (!is_one_file(argc, argv)) {
        return usage();
    }
    Run run;
    const std::size_t length = std::strlen(argv[1]);
    if (length >= given.size()) {
        errno = ENAMETOOLONG;
        run.outcome = failed("open", argv[1]);
        say(run.outcome);
        return exit_status(run.outcome);
    }
    std::memcpy(given.data(), argv[1], length + 1);
    static_cast<void>(look(run));  // how it ended is in run.outcome
    if (run.conf.fd >= 0) {
        close(run.conf.fd);  // only read
    }
    say(run.outcome);
    return exit_status(run.outcome);
}
