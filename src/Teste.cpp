// papyrodesk-shares: declare the document service's four work folders as
// shares of the file server, by appending their sections to its configuration.
//
// A run either leaves all the sections at the end of the file, on disk, and
// exits 0, or says why it could not on one line and leaves the file as it was.

#include "share_table.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

constexpr const char* program = "papyrodesk-shares";
constexpr const char* smb_conf = PAPYRODESK_SMB_CONF;

// Never group- or world-writable, whatever the umask: the server runs as root
// and runs commands that its configuration names.
constexpr mode_t new_file_mode = 0644;

constexpr int open_flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY;

// How often the name is opened again when a failed run removed the file that
// it had created while this one waited for the lock.
constexpr int open_attempts = 3;

// What this run did to the file, so that a failure can undo exactly that.
struct Run {
    int fd = -1;
    bool created = false;  // the file did not exist before this run
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size_before = 0;   // taken under the lock, with no run half way in
    off_t start = -1;        // offset of this run's first byte, once one landed
    off_t end = -1;          // offset just past this run's last byte
    bool contiguous = true;  // no other writer's bytes between this run's
};

int report(const char* before, const char* after, int error, const char* note) {
    dprintf(STDERR_FILENO, "%s: %s%s%s: %s%s\n", program, before, smb_conf, after,
            std::strerror(error), note);
    return 1;
}

// Opens the configuration for appending, creating it if it is missing, and
// tells whether this run created it.
int open_for_appending(bool& created) {
    int fd = open(smb_conf, open_flags);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    fd = open(smb_conf, open_flags | O_CREAT | O_EXCL, new_file_mode);
    if (fd >= 0) {
        created = true;
        return fd;
    }
    if (errno != EEXIST) {
        return -1;
    }
    // Another run created it a moment ago, or the name is a link to a file
    // that does not exist yet, which is created as any append would.
    return open(smb_conf, open_flags | O_CREAT, new_file_mode);
}

// Runs at the same moment, and any other writer that takes the same lock,
// wait for each other. Without it a run could read the last byte while
// another run's sections are still half in the file, and put a line feed
// between them that belongs nowhere.
bool lock_exclusively(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Opens and locks the configuration, and notes which file it is. Returns
// false with run.fd < 0 when it could not be opened, with run.fd >= 0 when it
// could not be locked.
bool open_locked(Run& run) {
    for (int attempt = 0; attempt < open_attempts; ++attempt) {
        run = Run{};
        run.fd = open_for_appending(run.created);
        if (run.fd < 0) {
            return false;
        }
        struct stat st {};
        if (!lock_exclusively(run.fd) || fstat(run.fd, &st) != 0) {
            return false;
        }
        if (st.st_nlink > 0) {
            run.dev = st.st_dev;
            run.ino = st.st_ino;
            run.size_before = st.st_size;
            return true;
        }
        // A run that had created the file failed and removed it while this
        // one waited: appending to it would be appending to nothing.
        close(run.fd);
    }
    run.fd = -1;
    errno = ENOENT;
    return false;
}

// A last line without a line feed would swallow the first section header
// and hand its parameters to the section before it. Only the last byte is
// read; returns 1 when a line feed must go first, 0 when not, -1 on error.
int needs_line_feed(const Run& run) {
    if (run.size_before == 0) {
        return 0;
    }
    char last = 0;
    ssize_t got = pread(run.fd, &last, 1, run.size_before - 1);
    if (got < 0) {
        return -1;
    }
    return got == 1 && last != '\n' ? 1 : 0;
}

// One writev carries every byte, so that runs at the same moment never
// interleave their sections; a short write is carried on from where it stopped.
bool append_all(Run& run, std::span<iovec> pending) {
    while (!pending.empty()) {
        ssize_t wrote = writev(run.fd, pending.data(), static_cast<int>(pending.size()));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            if (wrote == 0) {
                errno = EIO;
            }
            return false;
        }
        off_t end = lseek(run.fd, 0, SEEK_CUR);
        if (end < 0) {
            run.contiguous = false;  // landed somewhere this run cannot tell
            return false;
        }
        if (run.start < 0) {
            run.start = end - wrote;
        } else if (end - wrote != run.end) {
            run.contiguous = false;
        }
        run.end = end;

        auto done = static_cast<size_t>(wrote);
        while (!pending.empty() && done >= pending.front().iov_len) {
            done -= pending.front().iov_len;
            pending = pending.subspan(1);
        }
        if (!pending.empty()) {
            pending.front().iov_base = static_cast<char*>(pending.front().iov_base) + done;
            pending.front().iov_len -= done;
        }
    }
    return true;
}

// Takes this run's bytes off the end again, but only while the file still
// ends where they end: whatever another writer appended after them stays.
bool take_back(int fd, const Run& run) {
    if (run.start < 0) {
        return true;
    }
    struct stat st {};
    if (!run.contiguous || fstat(fd, &st) != 0 || st.st_dev != run.dev || st.st_ino != run.ino ||
        st.st_size != run.end) {
        return false;
    }
    return ftruncate(fd, run.start) == 0 && fsync(fd) == 0;
}

// A file that only this run's failure brought into being goes again. This
// happens under the lock, so that a run waiting for it finds the file gone.
void remove_if_created(const Run& run) {
    struct stat st {};
    if (run.created && run.start <= 0 && stat(smb_conf, &st) == 0 && st.st_dev == run.dev &&
        st.st_ino == run.ino && st.st_size == 0) {
        unlink(smb_conf);
    }
}

// Undoes what the run did, closes the file and reports the failure. Once the
// descriptor is gone (a failed close), the file is opened and locked again by
// name; take_back checks it is still the same file.
int give_up(const Run& run, const char* before, const char* after) {
    int error = errno;
    int fd = run.fd;
    if (fd < 0 && run.start >= 0) {
        fd = open(smb_conf, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 && !lock_exclusively(fd)) {
            close(fd);
            fd = -1;
        }
    }
    bool undone = run.start < 0 || (fd >= 0 && take_back(fd, run));
    if (undone) {
        remove_if_created(run);
    }
    if (fd >= 0 && close(fd) != 0 && fd != run.fd) {
        undone = false;
    }
    return report(before, after, error,
                  undone ? "" : " (the partial sections could not be taken back)");
}

iovec bytes_of(std::string_view text) {
    return {const_cast<char*>(text.data()), text.size()};
}

}  // namespace

int main() {
    // A file-size limit then fails the write, which this run can undo, instead
    // of killing the process with half a section in the file.
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        return report("cannot prepare to append to ", "", errno, "");
    }

    Run run;
    if (!open_locked(run)) {
        return run.fd < 0 ? report("cannot open ", " for appending", errno, "")
                          : give_up(run, "cannot lock ", "");
    }

    int line_feed = needs_line_feed(run);
    if (line_feed < 0) {
        return give_up(run, "cannot read the end of ", "");
    }

    std::array<iovec, 1 + papyrodesk::share_table.size()> bytes{bytes_of("\n")};
    for (std::size_t i = 0; i < papyrodesk::share_table.size(); ++i) {
        bytes[i + 1] = bytes_of(papyrodesk::share_table[i]);
    }
    if (!append_all(run, std::span(bytes).subspan(line_feed == 1 ? 0 : 1))) {
        return give_up(run, "cannot append to ", "");
    }

    if (fsync(run.fd) != 0) {
        return give_up(run, "cannot sync ", "");
    }
    int fd = run.fd;
    run.fd = -1;  // closed even when close reports an error
    if (close(fd) != 0) {
        return give_up(run, "cannot close ", "");
    }
    return 0;
}
