#include "held_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "posix.hpp"
#include "run.hpp"

namespace papyrodesk {

namespace {

// The server runs as root and runs commands that its configuration names, so
// a new file is writable by its owner only (the umask may take away more).
constexpr mode_t new_file_mode = 0644;

// Each open adds O_NONBLOCK first, so that opening a FIFO or a device at the
// path cannot hang the run before it finds out that it is not a regular file.
constexpr int open_flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY;

// As many links as the kernel itself follows before it gives up.
constexpr int link_hops = 40;

// How long a run goes on trying a file that is replaced under it, and the
// pauses between its rounds: from the first, doubling up to the last.
constexpr time_t rounds_seconds = 10;
constexpr long first_pause_ns = 1'000'000;
constexpr long longest_pause_ns = 64'000'000;

// Follows the links at the path in `name`, so that `name` names the file
// itself, or the file that a link names when that file does not exist yet.
bool resolve_links(std::array<char, PATH_MAX>& name) {
    for (int hop = 0; hop < link_hops; ++hop) {
        std::array<char, PATH_MAX> target;  // only what readlink fills is read
        const ssize_t length =
            restarting([&] { return readlink(name.data(), target.data(), target.size()); });
        if (length < 0) {
            return errno == EINVAL || errno == ENOENT;  // not a link, or nothing there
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
    errno = ELOOP;
    return false;
}

// Opens the file at the path for appending. Another process's read lease on
// it (as a file server's oplocks take) makes a nonblocking open fail; a
// regular file is then opened again in the ordinary way, and the kernel waits
// for the lease to be given up, as long as the lease-break time at most.
int open_existing() {
    const int fd = restarting([] { return open(smb_conf, open_flags | O_NONBLOCK); });
    if (fd >= 0 || errno != EWOULDBLOCK) {
        return fd;
    }
    struct stat named = {};
    if (restarting([&] { return stat(smb_conf, &named); }) != 0 || !S_ISREG(named.st_mode)) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return restarting([] { return open(smb_conf, open_flags); });
}

// Opens the configuration for appending, and creates it when it is missing.
// Again when another run created it a moment ago: this round opens nothing.
Step open_for_appending(Run& run) {
    HeldFile& conf = run.conf;
    // Always fits: the program's main makes sure at compile time.
    std::memcpy(conf.name.data(), smb_conf, smb_conf_size);
    conf.fd = open_existing();
    if (conf.fd < 0 && errno != ENOENT) {
        return fail(run, failed("open", smb_conf));
    }
    const char* doing = conf.fd < 0 ? "create" : "open";
    if (!resolve_links(conf.name)) {
        fail(run, failed(doing, smb_conf));
        if (conf.fd >= 0) {
            let_go(conf);  // nothing was written through it
        }
        return Step::failed;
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
    return errno == EEXIST ? Step::again : fail(run, failed(doing, smb_conf));
}

}  // namespace

Step still_at_path(Run& run) {
    struct stat named = {};
    if (restarting([&] { return stat(smb_conf, &named); }) != 0) {
        return errno == ENOENT ? Step::again : fail(run, failed("stat", smb_conf));
    }
    const bool same = named.st_dev == run.conf.dev && named.st_ino == run.conf.ino;
    return same ? Step::done : Step::again;
}

void let_go(HeldFile& conf) {
    close(conf.fd);
    conf.fd = -1;
}

Step hold(Run& run) {
    HeldFile& conf = run.conf;
    // Field by field: the names are filled as they are needed, and zeroing
    // them would cost a run more than all the rest it does.
    conf.fd = -1;
    conf.created = false;
    conf.dev = 0;
    conf.ino = 0;
    conf.size = 0;
    if (const Step opened = open_for_appending(run); opened != Step::done) {
        return opened;  // nothing is held
    }
    if (restarting([&] { return flock(conf.fd, LOCK_EX); }) != 0) {
        return fail(run, failed("lock", smb_conf));
    }
    struct stat held = {};
    if (restarting([&] { return fstat(conf.fd, &held); }) != 0) {
        return fail(run, failed("stat", smb_conf));
    }
    // A FIFO, a device or a socket takes bytes without keeping them.
    if (!S_ISREG(held.st_mode)) {
        return fail(run, refused("append to", smb_conf, "not a regular file"));
    }
    conf.dev = held.st_dev;
    conf.ino = held.st_ino;
    conf.size = held.st_size;
    // The file may have been removed or replaced while this run waited for
    // the lock; appending to it then would be appending to nothing.
    const Step at_path = still_at_path(run);
    if (at_path == Step::again) {
        let_go(conf);
    }
    return at_path;
}

Step Rounds::another(Run& run) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return fail(run, failed("read the clock for", smb_conf));
    }
    if (!started_) {
        started_ = true;
        deadline_ = {now.tv_sec + rounds_seconds, now.tv_nsec};
        pause_ns_ = first_pause_ns;
    }
    if (now.tv_sec > deadline_.tv_sec ||
        (now.tv_sec == deadline_.tv_sec && now.tv_nsec >= deadline_.tv_nsec)) {
        return fail(
            run, refused("append to", smb_conf, "another program kept replacing or rewriting it"));
    }
    // A signal that cuts the pause short only shortens it.
    const timespec pause{0, pause_ns_};
    static_cast<void>(nanosleep(&pause, nullptr));
    pause_ns_ = std::min(2 * pause_ns_, longest_pause_ns);
    return Step::again;
}

}  // namespace papyrodesk
