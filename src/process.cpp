#include "process.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include "posix.hpp"

namespace papyrodesk {

namespace {

// Sent by the kernel for a fault of the process itself: blocked, the kernel
// kills the process all the same, so there is nothing to gain by holding them.
constexpr std::array own_faults{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

bool ignore(int signal) {
    struct sigaction ignored = {};
    ignored.sa_handler = SIG_IGN;
    return sigaction(signal, &ignored, nullptr) == 0;
}

}  // namespace

Step settle_process(Outcome& outcome) {
    if (!ignore(SIGXFSZ)) {
        return fail(outcome, failed("ignore SIGXFSZ for", smb_conf));
    }
    if (!ignore(SIGPIPE)) {
        return fail(outcome, failed("ignore SIGPIPE for", smb_conf));
    }
    // The kernel's notice that another process wants the leased file, whose
    // default action would end the run: that process waits for the run.
    if (!ignore(SIGIO)) {
        return fail(outcome, failed("ignore SIGIO for", smb_conf));
    }
    int fd = -1;
    do {
        fd = restarting([] { return open("/dev/null", O_RDWR); });
    } while (fd >= 0 && fd <= STDERR_FILENO);
    if (fd < 0) {
        return fail(outcome, failed("open", "/dev/null"));
    }
    if (close(fd) != 0) {
        return fail(outcome, failed("close", "/dev/null"));
    }
    return Step::done;
}

bool hold_signals(HeldSignals& signals) {
    if (signals.held) {
        return true;
    }
    // Straight to the kernel: the C library's sigprocmask leaves out the two
    // real-time signals it keeps for itself, whose default action would end
    // the run all the same. SIGKILL and SIGSTOP are in the set; the kernel
    // never blocks them.
    std::uint64_t set = ~std::uint64_t{0};
    for (const int signal : own_faults) {
        // cppcheck-suppress useStlAlgorithm ; a mask is plainest built bit by bit
        set &= ~(std::uint64_t{1} << (signal - 1));
    }
    signals.held =
        syscall(SYS_rt_sigprocmask, SIG_BLOCK, &set, &signals.before, sizeof signals.before) == 0;
    return signals.held;
}

bool release_signals(HeldSignals& signals) {
    if (!signals.held) {
        return true;
    }
    signals.held = false;
    return syscall(SYS_rt_sigprocmask, SIG_SETMASK, &signals.before, nullptr,
                   sizeof signals.before) == 0;
}

}  // namespace papyrodesk
