#include "process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include "held_file.hpp"
#include "posix.hpp"

namespace papyrodesk {

namespace {

// Those whose default action ends the process and that a process may catch.
constexpr std::array terminating_signals{SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                         SIGTERM, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR};

bool ignore(int signal) {
    struct sigaction ignored = {};
    ignored.sa_handler = SIG_IGN;
    return sigaction(signal, &ignored, nullptr) == 0;
}

sigset_t terminating() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : terminating_signals) {
        sigaddset(&set, signal);
    }
    return set;
}

}  // namespace

std::optional<Outcome> settle_process() {
    if (!ignore(SIGXFSZ)) {
        return failed("ignore SIGXFSZ for", smb_conf);
    }
    if (!ignore(SIGPIPE)) {
        return failed("ignore SIGPIPE for", smb_conf);
    }
    int fd = -1;
    do {
        fd = restarting([] { return open("/dev/null", O_RDWR); });
    } while (fd >= 0 && fd <= STDERR_FILENO);
    if (fd < 0) {
        return failed("open", "/dev/null");
    }
    if (close(fd) != 0) {
        return failed("close", "/dev/null");
    }
    return std::nullopt;
}

bool hold_signals() {
    const sigset_t set = terminating();
    return sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
}

void end_by_held_signal() {
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return;
    }
    for (const int signal : terminating_signals) {
        if (sigismember(&pending, signal) != 1) {
            continue;
        }
        struct sigaction by_default = {};
        by_default.sa_handler = SIG_DFL;
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        if (sigaction(signal, &by_default, nullptr) == 0) {
            sigprocmask(SIG_UNBLOCK, &only, nullptr);
        }
        return;
    }
}

}  // namespace papyrodesk
