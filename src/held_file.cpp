#include "held_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "posix.hpp"

namespace papyrodesk {

namespace {

// The server runs as root and runs commands that its configuration names, so
// a new file is writable by its owner only (the umask may take away more).
constexpr mode_t new_file_mode = 0644;

// How the run opens the file. Every open of it adds O_NONBLOCK to these, so
// that a FIFO or a device at the path cannot hang the run before it finds
// out that it is not a regular file, and so that another process's lease
// makes the open fail at once, to be tried again in pauses, rather than wait.
constexpr int open_flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY;

// As many links as the kernel itself follows before it gives up.
constexpr int link_hops = 40;

// How long a run goes on trying a file that is replaced under it, or waiting
// for another process's lease on it.
constexpr time_t rounds_seconds = 10;

// How long a run asks again for a lease that another process's open keeps
// from it: most often a writer that takes no lock, done in milliseconds.
constexpr long long lease_asking_ns = 250'000'000;

// Follows the links at the path in `name`, so that `name` names the file
// itself, or the file that a link names when that file does not exist yet.
bool resolve_links(std::array<char, PATH_MAX>& name) {
    for (int hop = 0;; ++hop) {
        std::array<char, PATH_MAX> target;  // only what readlink fills is read
        const ssize_t length =
            restarting([&] { return readlink(name.data(), target.data(), target.size()); });
        if (length < 0) {
            return errno == EINVAL || errno == ENOENT;  // not a link, or nothing there
        }
        if (hop == link_hops) {
            errno = ELOOP;  // as the kernel says where it gives up
            return false;
        }
        auto size = static_cast<std::size_t>(length);
        // A relative target is taken from the link's own directory.
        const char* slash = std::strrchr(name.data(), '/');
        const std::size_t keep = target[0] == '/' || slash == nullptr
                                     ? 0
                                     : static_cast<std::size_t>(slash - name.data()) + 1;
        if (keep + size >= name.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(name.data() + keep, target.data(), size);
        name[keep + size] = '\0';
    }
}

// Opens the configuration for appending, and creates it when it is missing.
// Again when another run created it a moment ago: this round opens nothing.
Step open_for_appending(HeldFile& conf, Outcome& outcome) {
    // Always fits: the program's main makes sure at compile time.
    std::memcpy(conf.name.data(), smb_conf, smb_conf_size);
    conf.fd = open_waiting_for_lease(smb_conf, open_flags);
    if (conf.fd < 0 && errno != ENOENT) {
        return fail(outcome, failed("open", smb_conf));
    }
    const char* doing = conf.fd < 0 ? "create" : "open";
    if (!resolve_links(conf.name)) {
        if (conf.fd >= 0) {
            close_held(conf);  // nothing was written through it
        }
        return fail(outcome, failed(doing, smb_conf));
    }
    if (conf.fd >= 0) {
        return Step::done;
    }
    conf.fd = restarting([&] {
        return open(conf.name.data(), open_flags | O_NONBLOCK | O_CREAT | O_EXCL, new_file_mode);
    });
    if (conf.fd >= 0) {
        conf.created = true;
        return Step::done;
    }
    return errno == EEXIST ? Step::again : fail(outcome, failed(doing, smb_conf));
}

// Locks the file held, asking once: false with errno EWOULDBLOCK when
// another holds the lock.
bool lock(const HeldFile& conf) {
    return restarting([&] { return flock(conf.fd, LOCK_EX | LOCK_NB); }) == 0;
}

// Takes a write lease on the file held, asking again for a while when
// another process has the file open. False, with errno, where none is to be
// had; the kernel gives none where another process holds the file open, or
// to one that neither owns it nor has CAP_LEASE, and not on every file system.
bool take_lease(int fd) {
    Pauses pauses;
    for (;;) {
        if (restarting([&] { return fcntl(fd, F_SETLEASE, F_WRLCK); }) == 0) {
            return true;
        }
        if (errno != EAGAIN || pauses.total_ns() >= lease_asking_ns) {
            return false;
        }
        pauses.pause();
    }
}

}  // namespace

void Pauses::pause() {
    const timespec pause{0, next_ns_};
    static_cast<void>(nanosleep(&pause, nullptr));
    total_ns_ += next_ns_;
    next_ns_ = std::min(2 * next_ns_, longest_pause_ns);
}

int open_waiting_for_lease(const char* path, int flags) {
    Pauses pauses;
    for (;;) {
        const int fd = restarting([&] { return open(path, flags | O_NONBLOCK); });
        if (fd >= 0 || errno != EWOULDBLOCK ||
            pauses.total_ns() >= rounds_seconds * 1'000'000'000LL) {
            return fd;
        }
        pauses.pause();
    }
}

Step still_at_path(const HeldFile& conf, Outcome& outcome) {
    struct stat named = {};
    if (restarting([&] { return stat(smb_conf, &named); }) != 0) {
        return errno == ENOENT ? Step::again : fail(outcome, failed("stat", smb_conf));
    }
    const bool same = named.st_dev == conf.dev && named.st_ino == conf.ino;
    return same ? Step::done : Step::again;
}

void give_up_lease(HeldFile& conf) {
    if (conf.leased) {
        static_cast<void>(fcntl(conf.fd, F_SETLEASE, F_UNLCK));
        conf.leased = false;
    }
}

void lease_again(HeldFile& conf) {
    if (!conf.leased) {
        conf.leased = take_lease(conf.fd);
    }
}

bool lease_keeps_writers_out(const HeldFile& conf) {
    if (!conf.leased) {
        return false;
    }
    const int type = fcntl(conf.fd, F_GETLEASE);
    return type == F_WRLCK || type == F_RDLCK;
}

void close_held(HeldFile& conf) {
    const int kept = errno;
    close(conf.fd);
    conf.fd = -1;
    errno = kept;
}

Step hold(HeldFile& conf, Outcome& outcome) {
    // Field by field: the names are filled as they are needed, and zeroing
    // them would cost a run more than all the rest it does.
    conf.fd = -1;
    conf.created = false;
    conf.dev = 0;
    conf.ino = 0;
    conf.size = 0;
    conf.leased = false;
    // A lock held by another: this run tries again after a pause, for a
    // minute at most. Between its tries it keeps the file open only when it
    // created it: another can have opened a file that new only just now, and
    // it has nothing to keep from anyone; a file this run did not create is
    // let go, so that the run holding the lock can have its lease.
    Pauses pauses;
    for (;;) {
        if (conf.fd < 0) {
            if (const Step opened = open_for_appending(conf, outcome); opened != Step::done) {
                return opened;  // nothing is held
            }
        }
        if (lock(conf)) {
            break;
        }
        if (errno != EWOULDBLOCK) {
            return fail(outcome, failed("lock", smb_conf));
        }
        if (pauses.total_ns() >= lock_waiting_ns) {
            // A file this run created is still held, for the one who gives
            // up to remove it if it is still empty.
            return fail(outcome, refused("lock", smb_conf, reasons::lock_held));
        }
        if (!conf.created) {
            close_held(conf);  // nothing was written through it
        }
        pauses.pause();
    }
    // First the lease, then the size the plan starts from: a writer that
    // takes no lock and kept the lease from this run a while may have
    // changed the file meanwhile.
    conf.leased = take_lease(conf.fd);
    struct stat held = {};
    if (restarting([&] { return fstat(conf.fd, &held); }) != 0) {
        return fail(outcome, failed("stat", smb_conf));
    }
    // A FIFO, a device or a socket takes bytes without keeping them.
    if (!S_ISREG(held.st_mode)) {
        return fail(outcome, refused("append to", smb_conf, "not a regular file"));
    }
    conf.dev = held.st_dev;
    conf.ino = held.st_ino;
    conf.size = held.st_size;
    // The file may have been removed or replaced while this run waited for
    // the lock; appending to it then would be appending to nothing.
    const Step at_path = still_at_path(conf, outcome);
    if (at_path == Step::again) {
        close_held(conf);
    }
    return at_path;
}

Step Rounds::another(Outcome& outcome) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return fail(outcome, failed("read the clock for", smb_conf));
    }
    if (!started_) {
        started_ = true;
        deadline_ = {now.tv_sec + rounds_seconds, now.tv_nsec};
    }
    if (now.tv_sec > deadline_.tv_sec ||
        (now.tv_sec == deadline_.tv_sec && now.tv_nsec >= deadline_.tv_nsec)) {
        return fail(outcome, refused("append to", smb_conf,
                                     "another program kept replacing or rewriting it"));
    }
    pauses_.pause();
    return Step::again;
}

}  // namespace papyrodesk
