// Preloaded into the program by rounds_test, it gives a run the turns of
// events that no file system gives on demand, each named by a variable:
//   SHIM_REPLACED=1     the path names another file at every look
//   SHIM_CLOCK_FAILS=1  the clock cannot be read
//   SHIM_SHORT_WRITE=K  the first writev writes only its first K bytes
//   SHIM_SAYS=TEXT      the first writev is preceded by TEXT on descriptor 2,
//                       as the C library writes a message of its own
//   SHIM_PAUSES=FILE    each pause the run asks for, in nanoseconds, a line;
//                       the pause is not slept, and the monotonic clock moves
//                       on by it instead, so that no load on the machine can
//                       change how many pauses fit before a deadline
// Everything else goes to the C library as it is.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

const char* setting(const char* name) {
    static const bool unset = [] {
        // Nothing the program might start should get the shim too.
        unsetenv("LD_PRELOAD");
        return true;
    }();
    static_cast<void>(unset);
    return std::getenv(name);
}

const char* const conf = "etc/samba/smb.conf";

}  // namespace

extern "C" {

int stat(const char* path, struct stat* buf) {
    static const auto real = next<int (*)(const char*, struct stat*)>("stat");
    static ino_t moved = 0;
    const int result = real(path, buf);
    if (result == 0 && setting("SHIM_REPLACED") != nullptr && std::strcmp(path, conf) == 0) {
        buf->st_ino += ++moved;
    }
    return result;
}

// The pauses asked for so far, on the clock that SHIM_PAUSES gives.
long long paused_ns = 0;

int clock_gettime(clockid_t clock, struct timespec* now) {
    static const auto real = next<int (*)(clockid_t, struct timespec*)>("clock_gettime");
    if (setting("SHIM_CLOCK_FAILS") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (clock != CLOCK_MONOTONIC || setting("SHIM_PAUSES") == nullptr) {
        return real(clock, now);
    }
    // A clock that starts where the real one was at its first reading and
    // then moves by the pauses alone.
    static timespec start = {};
    static const bool started = real(clock, &start) == 0;
    if (!started) {
        return -1;
    }
    const long long at = start.tv_sec * 1'000'000'000LL + start.tv_nsec + paused_ns;
    now->tv_sec = static_cast<time_t>(at / 1'000'000'000LL);
    now->tv_nsec = static_cast<long>(at % 1'000'000'000LL);
    return 0;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    static bool shortened = false;
    static bool said = false;
    if (const char* text = setting("SHIM_SAYS"); text != nullptr && !said) {
        said = true;
        static_cast<void>(write(2, text, std::strlen(text)));
    }
    const char* limit = setting("SHIM_SHORT_WRITE");
    if (limit == nullptr || shortened) {
        return real(fd, iov, count);
    }
    shortened = true;
    // The same bytes, up to the limit.
    std::size_t left = std::strtoul(limit, nullptr, 10);
    struct iovec part[8];
    int parts = 0;
    for (int i = 0; i < count && i < 8 && left > 0; ++i) {
        part[parts] = iov[i];
        part[parts].iov_len = iov[i].iov_len < left ? iov[i].iov_len : left;
        left -= part[parts].iov_len;
        ++parts;
    }
    return real(fd, part, parts);
}

int nanosleep(const struct timespec* pause, struct timespec* left) {
    static const auto real = next<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
    if (const char* log = setting("SHIM_PAUSES")) {
        const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        const std::string line =
            std::to_string(pause->tv_sec * 1'000'000'000L + pause->tv_nsec) + "\n";
        if (fd >= 0) {
            static_cast<void>(write(fd, line.data(), line.size()));
            close(fd);
        }
        paused_ns += pause->tv_sec * 1'000'000'000LL + pause->tv_nsec;
        return 0;
    }
    return real(pause, left);
}

}  // extern "C"
