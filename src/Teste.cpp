// papyrodesk-shares: declare the document service's four work folders as
// shares of the file server, by appending their sections to its configuration.
//
// Exit 0: every section is at the end of the file, and on disk. Exit 1: one
// line says why not, and the file is as it was. Exit 2: one line says why
// not, and ends by saying, in parentheses, what the run had to leave behind.

#include "share_table.hpp"

#include <fcntl.h>
#include <limits.h>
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
#include <string_view>

namespace {

constexpr const char* program = "papyrodesk-shares";
constexpr const char* smb_conf = PAPYRODESK_SMB_CONF;
constexpr std::size_t smb_conf_bytes = sizeof PAPYRODESK_SMB_CONF;  // with its NUL
static_assert(smb_conf_bytes <= PATH_MAX);

// The server runs as root and runs commands that its configuration names, so
// a new file is writable by its owner only (the umask may take away more).
constexpr mode_t new_file_mode = 0644;

constexpr int open_flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY;

// How often the name is opened again when the file that was opened is no
// longer the one at the path once the lock is held.
constexpr int open_attempts = 3;

// As many links as the kernel itself follows before it gives up.
constexpr int link_hops = 40;

// Enough of the end of the file to see its last line, however long the file.
constexpr std::size_t tail_size = 4096;

constexpr char line_feeds[] = "\n\n";

// The configuration as this run holds it: open, locked, and the one at the path.
struct Conf {
    int fd = -1;
    bool created = false;               // by this run
    std::array<char, PATH_MAX> name{};  // of a file it created, past any link
    off_t size = 0;                     // when the lock was taken
};

// Repeats a call that a signal interrupted. Never for close: on Linux the
// descriptor is gone once close returns, whatever it says.
template <typename Call>
auto again(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

int report(const char* doing, const char* file, const char* reason, const char* remark = "") {
    dprintf(STDERR_FILENO, "%s: cannot %s %s: %s%s\n", program, doing, file, reason, remark);
    return *remark == '\0' ? 1 : 2;
}

int report(const char* doing, const char* file, int error, const char* remark = "") {
    return report(doing, file, std::strerror(error), remark);
}

// With 0, 1 or 2 closed, the configuration could be opened as standard
// error, and a message would land in it. Returns what failed, or nullptr.
const char* open_standard_descriptors() {
    int fd = -1;
    do {
        fd = again([] { return open("/dev/null", O_RDWR); });
    } while (fd >= 0 && fd <= STDERR_FILENO);
    if (fd < 0) {
        return "open";
    }
    return close(fd) == 0 ? nullptr : "close";
}

// The name a new file gets, starting from the path in `name`: the path
// itself, or the file that a link at it names when that file does not exist yet.
bool name_for_new_file(std::array<char, PATH_MAX>& name) {
    for (int hop = 0; hop < link_hops; ++hop) {
        std::array<char, PATH_MAX> target{};
        const ssize_t length =
            again([&] { return readlink(name.data(), target.data(), target.size()); });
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

// Opens the configuration for appending, and creates it when it is missing.
// On failure, `doing` says which of the two failed.
int open_for_appending(Conf& conf, const char*& doing) {
    conf.created = false;
    std::memcpy(conf.name.data(), smb_conf, smb_conf_bytes);
    doing = "open";
    int fd = again([] { return open(smb_conf, open_flags); });
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    doing = "create";
    if (!name_for_new_file(conf.name)) {
        return -1;
    }
    // EEXIST: another run created it a moment ago; the caller opens it again.
    fd =
        again([&] { return open(conf.name.data(), open_flags | O_CREAT | O_EXCL, new_file_mode); });
    conf.created = fd >= 0;
    return fd;
}

// Takes back what this run did while it holds the lock: its bytes, as long
// as the file still ends with them, and a file that it created. Returns what
// is left over, as the remark that ends the message, or "" when the file is
// as it was.
const char* undo(const Conf& conf, std::size_t appended) {
    static std::array<char, 80> left_over;
    struct stat held = {};
    struct stat named = {};
    if (again([&] { return fstat(conf.fd, &held); }) == 0 &&
        held.st_size == conf.size + static_cast<off_t>(appended) &&
        (appended == 0 || again([&] { return ftruncate(conf.fd, conf.size); }) == 0)) {
        if (!conf.created) {
            return "";
        }
        // Only the very file this run created goes, not one put in its place.
        if (again([&] { return lstat(conf.name.data(), &named); }) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
            again([&] { return unlink(conf.name.data()); }) == 0) {
            return "";
        }
        return " (an empty file was left in its place)";
    }
    if (appended == 0) {
        // Another writer's bytes are in it; those are not this run's to remove.
        return conf.created ? " (the file it had created was left in place)" : "";
    }
    // Always fits: the text is under 60 bytes and the count under 20 digits.
    static_cast<void>(std::snprintf(left_over.data(), left_over.size(),
                                    " (the %zu bytes it had appended could not be taken back)",
                                    appended));
    return left_over.data();
}

// Gives up on a run that has not committed: undoes it, lets go of the file
// and says why.
int give_up(const Conf& conf, std::size_t appended, const char* doing, const char* file) {
    const int error = errno;
    const char* remark = conf.fd >= 0 ? undo(conf, appended) : "";
    if (conf.fd >= 0) {
        // The file is already as the remark says; closing it changes nothing.
        close(conf.fd);
    }
    return report(doing, file, error, remark);
}

// Opens and locks the configuration. Runs at the same moment, and any other
// writer that takes the same lock, wait for each other: without it a run
// could read the end of the file while another's sections are half in it,
// and put a line feed between them that belongs nowhere.
int open_locked(Conf& conf) {
    for (int attempt = 0; attempt < open_attempts; ++attempt) {
        const char* doing = nullptr;
        conf.fd = open_for_appending(conf, doing);
        if (conf.fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return report(doing, smb_conf, errno);
        }
        if (again([&] { return flock(conf.fd, LOCK_EX); }) != 0) {
            return give_up(conf, 0, "lock", smb_conf);
        }
        // The file may have been removed or replaced while this run waited
        // for the lock; appending to it then would be appending to nothing.
        struct stat held = {};
        struct stat named = {};
        if (again([&] { return fstat(conf.fd, &held); }) != 0) {
            return give_up(conf, 0, "stat", smb_conf);
        }
        const int found = again([&] { return stat(smb_conf, &named); });
        if (found == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            conf.size = held.st_size;
            return 0;
        }
        if (found != 0 && errno != ENOENT) {
            return give_up(conf, 0, "stat", smb_conf);
        }
        const int fd = conf.fd;
        conf.fd = -1;
        if (close(fd) != 0) {
            return report("close", smb_conf, errno);
        }
    }
    return report("open", smb_conf, "it was replaced each time it was opened");
}

// Blanks as the server skips them; a CR of a CRLF line end is one of them.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool ends_in_backslash(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return !text.empty() && text.back() == '\\';
}

bool is_comment(std::string_view line) {
    while (!line.empty() && is_blank(line.front())) {
        line.remove_prefix(1);
    }
    return !line.empty() && (line.front() == '#' || line.front() == ';');
}

// How many line feeds go before the first section so that it starts a line
// of its own: one to end an unfinished last line, and one more when that line
// carries on into the next (a backslash at its end), so that the
// continuation ends on the blank line and not in "[Entrada]". The server
// does not carry a comment on, unless the comment is itself the continuation
// of the line before it. `tail` is the end of the file; `whole` says whether
// it is the whole file.
std::size_t line_feeds_needed(std::string_view tail, bool whole) {
    if (tail.empty()) {
        return 0;
    }
    const std::size_t needed = tail.back() == '\n' ? 0 : 1;
    if (needed == 0) {
        tail.remove_suffix(1);
    }
    for (;;) {
        if (!ends_in_backslash(tail)) {
            return needed;
        }
        auto end_of_previous = tail.rfind('\n');
        const bool seen_whole = end_of_previous != std::string_view::npos || whole;
        std::string_view line = tail;
        if (end_of_previous != std::string_view::npos) {
            line.remove_prefix(end_of_previous + 1);
        }
        // A line whose start lies before the tail is taken as no comment: at
        // worst the sections then follow one blank line too many.
        if (!seen_whole || !is_comment(line)) {
            return needed + 1;
        }
        if (end_of_previous == std::string_view::npos) {
            return needed;  // a comment on the first line
        }
        tail.remove_suffix(tail.size() - end_of_previous);
    }
}

// Reads the end of the file, and returns how many line feeds go first, or
// -1 when it cannot be read.
ssize_t line_feeds_for(const Conf& conf) {
    if (conf.size == 0) {
        return 0;
    }
    std::array<char, tail_size> tail;  // only what pread fills is read
    auto size = static_cast<std::size_t>(conf.size);
    std::size_t from = size > tail.size() ? size - tail.size() : 0;
    const ssize_t got =
        again([&] { return pread(conf.fd, tail.data(), size - from, static_cast<off_t>(from)); });
    if (got < 0) {
        return -1;
    }
    return static_cast<ssize_t>(
        line_feeds_needed({tail.data(), static_cast<std::size_t>(got)}, from == 0));
}

iovec bytes_of(std::string_view text) {
    return {const_cast<char*>(text.data()), text.size()};
}

// Writes every byte, carrying a short write on from where it stopped; one
// writev when nothing stops it, so that runs never interleave their sections.
bool append_all(const Conf& conf, std::span<iovec> pending, std::size_t& appended) {
    while (!pending.empty()) {
        const ssize_t wrote = again(
            [&] { return writev(conf.fd, pending.data(), static_cast<int>(pending.size())); });
        if (wrote <= 0) {
            if (wrote == 0) {
                errno = EIO;
            }
            return false;
        }
        auto done = static_cast<std::size_t>(wrote);
        appended += done;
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

// A new file is on disk only once its directory entry is. Returns the
// directory, synced and still open, or -1.
int sync_directory_of(const std::array<char, PATH_MAX>& name, std::array<char, PATH_MAX>& dir) {
    dir = name;
    char* slash = std::strrchr(dir.data(), '/');
    if (slash == nullptr) {
        dir = {'.', '\0'};
    } else {
        slash[slash == dir.data() ? 1 : 0] = '\0';
    }
    int fd = again([&] { return open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0 || again([&] { return fsync(fd); }) == 0) {
        return fd;
    }
    const int error = errno;
    close(fd);  // nothing was written through it
    errno = error;
    return -1;
}

}  // namespace

int main() {
    // A file-size limit then fails the write, which this run can undo,
    // instead of killing the process with part of a section in the file.
    if (again([] { return std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR ? -1 : 0; }) != 0) {
        return report("ignore SIGXFSZ for", smb_conf, errno);
    }
    if (const char* failed = open_standard_descriptors(); failed != nullptr) {
        return report(failed, "/dev/null", errno);
    }

    Conf conf;
    if (const int failed = open_locked(conf); failed != 0) {
        return failed;
    }

    const ssize_t line_feeds_first = line_feeds_for(conf);
    if (line_feeds_first < 0) {
        return give_up(conf, 0, "read the end of", smb_conf);
    }

    std::array<iovec, 1 + papyrodesk::share_table.size()> bytes{
        bytes_of({line_feeds, static_cast<std::size_t>(line_feeds_first)})};
    for (std::size_t i = 0; i < papyrodesk::share_table.size(); ++i) {
        bytes[i + 1] = bytes_of(papyrodesk::share_table[i]);
    }
    std::size_t appended = 0;
    if (!append_all(conf, bytes, appended)) {
        return give_up(conf, appended, "append to", smb_conf);
    }
    if (again([&] { return fsync(conf.fd); }) != 0) {
        return give_up(conf, appended, "sync", smb_conf);
    }
    std::array<char, PATH_MAX> dir{};
    int dir_fd = -1;
    if (conf.created) {
        dir_fd = sync_directory_of(conf.name, dir);
        if (dir_fd < 0) {
            return give_up(conf, appended, "sync", dir.data());
        }
    }

    // Committed: the sections are on disk. A close error from here on says
    // nothing about them (close(2)), and is reported for what it is.
    constexpr const char* on_disk = " (the sections were appended and are on disk)";
    if (close(conf.fd) != 0) {
        return report("close", smb_conf, errno, on_disk);
    }
    if (dir_fd >= 0 && close(dir_fd) != 0) {
        return report("close", dir.data(), errno, on_disk);
    }
    return 0;
}
