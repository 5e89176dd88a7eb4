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

// Nonblocking, so that opening a FIFO or a device at the path cannot hang the
// run before it finds out that it is not a regular file; on a regular file
// the flag changes nothing.
constexpr int open_flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// How often the name is opened again when the file that was opened is no
// longer the one at the path, once the lock is held or once it was written.
constexpr int open_attempts = 3;

// As many links as the kernel itself follows before it gives up.
constexpr int link_hops = 40;

// The end of the file is read in pieces of this size, backwards as far as
// it takes to find the start of its last logical line: one piece for a file
// of ordinary lines, however long the file.
constexpr std::size_t piece_size = 4096;

// The most line feeds that a run puts before the sections: more than any
// configuration needs, whose last line would have to end in as many backslashes.
constexpr std::size_t max_line_feeds = 4096;

constexpr std::array<char, max_line_feeds> line_feeds = [] {
    std::array<char, max_line_feeds> all{};
    all.fill('\n');
    return all;
}();

// The configuration as this run holds it: open, locked, and the one at the path.
struct Conf {
    int fd = -1;
    bool created = false;               // by this run
    std::array<char, PATH_MAX> name{};  // of the file itself, past any link
    dev_t dev = 0;                      // of the file held
    ino_t ino = 0;
    off_t size = 0;  // when the lock was taken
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

// Follows the links at the path in `name`, so that `name` names the file
// itself, or the file that a link names when that file does not exist yet.
bool resolve_links(std::array<char, PATH_MAX>& name) {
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
    conf = Conf{};
    std::memcpy(conf.name.data(), smb_conf, smb_conf_bytes);
    doing = "open";
    int fd = again([] { return open(smb_conf, open_flags); });
    if (fd < 0 && errno != ENOENT) {
        return fd;
    }
    if (fd < 0) {
        doing = "create";
    }
    if (!resolve_links(conf.name)) {
        if (fd >= 0) {
            const int error = errno;
            close(fd);  // nothing was written through it
            errno = error;
        }
        return -1;
    }
    if (fd >= 0) {
        return fd;
    }
    // EEXIST: another run created it a moment ago; the caller opens it again.
    fd =
        again([&] { return open(conf.name.data(), open_flags | O_CREAT | O_EXCL, new_file_mode); });
    conf.created = fd >= 0;
    return fd;
}

// Takes back what this run did while it holds the lock: its bytes, as long
// as the file still ends with them, and a file that it created and that was
// still empty when it took the lock (bytes another run put in it are that
// run's). Returns what is left over, as the remark that ends the message,
// or "" when the file is as it was.
const char* undo(const Conf& conf, std::size_t appended) {
    static std::array<char, 80> left_over;
    constexpr const char* created_left = " (the file it had created was left in place)";
    struct stat held = {};
    struct stat named = {};
    if (again([&] { return fstat(conf.fd, &held); }) == 0 &&
        held.st_size == conf.size + static_cast<off_t>(appended) &&
        (appended == 0 || again([&] { return ftruncate(conf.fd, conf.size); }) == 0)) {
        if (!conf.created) {
            return "";
        }
        if (conf.size != 0) {
            return created_left;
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
        return conf.created ? created_left : "";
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

// Whether the file at the path is the one this run holds. Returns 1 or 0,
// or -1 when the path cannot be looked at.
int still_at_path(const Conf& conf) {
    struct stat named = {};
    if (again([&] { return stat(smb_conf, &named); }) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    return named.st_dev == conf.dev && named.st_ino == conf.ino ? 1 : 0;
}

// Lets go of a file that is no longer the one at the path; what was written
// to it stays with it.
int let_go(Conf& conf) {
    const int fd = conf.fd;
    conf.fd = -1;
    return close(fd) == 0 ? 0 : report("close", smb_conf, errno);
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
        struct stat held = {};
        if (again([&] { return fstat(conf.fd, &held); }) != 0) {
            return give_up(conf, 0, "stat", smb_conf);
        }
        // A FIFO, a device or a socket takes bytes without keeping them.
        if (!S_ISREG(held.st_mode)) {
            close(conf.fd);  // nothing was written through it
            return report("append to", smb_conf, "not a regular file");
        }
        conf.dev = held.st_dev;
        conf.ino = held.st_ino;
        conf.size = held.st_size;
        // The file may have been removed or replaced while this run waited
        // for the lock; appending to it then would be appending to nothing.
        const int found = still_at_path(conf);
        if (found == 1) {
            return 0;
        }
        if (found < 0) {
            return give_up(conf, 0, "stat", smb_conf);
        }
        if (const int failed = let_go(conf); failed != 0) {
            return failed;
        }
    }
    return report("open", smb_conf, "it was replaced each time it was opened");
}

// Blanks as the server skips them; a CR of a CRLF line end is one of them.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// How the file server reads the end of its configuration, line by line.
//
// A line whose last byte but blanks is a backslash is joined with the next
// one, whatever either line is: the server takes away that backslash and
// the blanks after it, and joins again while the joined text still ends in
// one. It skips the blanks that start a logical line, but not those that
// start a line joined to it. A logical line that starts with "#" or ";" is a
// comment and is never carried on; a comment line that a carried-on line
// runs into is part of it. "[Entrada]" starts a section of its own only
// where it starts the text of a logical line.
class LineReader {
  public:
    void take(std::string_view bytes) {
        for (const char c : bytes) {
            take(c);
        }
    }

    // How many line feeds go before the first section: one to end an
    // unfinished line, then one for each time the last logical line would
    // still carry on into the section header, and no more.
    std::size_t line_feeds_needed() {
        std::size_t needed = 0;
        if (!at_line_start_) {
            take('\n');
            needed = 1;
        }
        if (!carries_on_) {
            return needed;
        }
        // Text that is only backslashes and blanks, starting with a
        // backslash, is all taken away at the last join.
        const bool taken_away_whole = !solid_ && starts_with_backslash_;
        return needed + backslashes_ - (taken_away_whole ? 1 : 0);
    }

  private:
    void take(char c) {
        if (at_line_start_) {
            at_line_start_ = false;
            if (carries_on_) {
                --backslashes_;  // the one the server takes away at the join
                if (!solid_ && starts_with_backslash_ && backslashes_ == 0) {
                    empty_ = true;
                }
            } else {
                skipping_blanks_ = true;
                comment_ = false;
                empty_ = true;
                solid_ = false;
                backslashes_ = 0;
            }
        }
        if (c == '\n') {
            carries_on_ = !comment_ && backslashes_ > 0;
            at_line_start_ = true;
            return;
        }
        const bool blank = is_blank(c);
        if (blank && skipping_blanks_) {
            return;
        }
        if (!blank && skipping_blanks_) {
            skipping_blanks_ = false;
            comment_ = c == '#' || c == ';';
        }
        if (empty_) {
            empty_ = false;
            starts_with_backslash_ = c == '\\';
        }
        if (c == '\\') {
            ++backslashes_;
        } else if (!blank) {
            solid_ = true;
            backslashes_ = 0;
        }
    }

    bool at_line_start_ = true;
    bool carries_on_ = false;       // the next line is joined to this logical line
    bool skipping_blanks_ = false;  // that start a logical line
    bool comment_ = false;
    // What the logical line's text holds so far.
    bool empty_ = true;
    bool starts_with_backslash_ = false;
    bool solid_ = false;           // more than blanks and backslashes
    std::size_t backslashes_ = 0;  // in the blanks and backslashes that end it
};

// Reads the piece of the file that ends at `end`. Returns its size, or -1.
ssize_t read_piece(const Conf& conf, std::array<char, piece_size>& piece, off_t end) {
    const off_t from =
        end > static_cast<off_t>(piece.size()) ? end - static_cast<off_t>(piece.size()) : 0;
    const auto want = static_cast<std::size_t>(end - from);
    const ssize_t got = again([&] { return pread(conf.fd, piece.data(), want, from); });
    if (got >= 0 && static_cast<std::size_t>(got) != want) {
        errno = EIO;  // the file was cut short under the lock
        return -1;
    }
    return got;
}

// Reads the end of the file, and returns how many line feeds go first, or
// -1 when it cannot be read.
//
// The server starts afresh after a line that ends in anything but blanks and
// backslashes, so the reading starts at the last such byte, looking back from
// the end: in the last piece for a file of ordinary lines.
ssize_t line_feeds_for(const Conf& conf) {
    std::array<char, piece_size> piece;  // only what pread fills is read
    off_t end = conf.size;
    off_t from = 0;
    ssize_t got = 0;
    bool found = false;
    bool blanks_only_after = true;  // on its line, after the byte looked at
    while (!found && end > 0) {
        got = read_piece(conf, piece, end);
        if (got < 0) {
            return -1;
        }
        for (auto i = static_cast<std::size_t>(got); i > 0 && !found; --i) {
            const char c = piece[i - 1];
            if (c == '\n') {
                blanks_only_after = true;
            } else if (c == '\\') {
                blanks_only_after = false;
            } else if (!is_blank(c)) {
                found = blanks_only_after;
                blanks_only_after = false;
                from = end - got + static_cast<off_t>(i - 1);
            }
        }
        if (!found) {
            end -= got;
        }
    }

    LineReader reader;
    off_t at = found ? end : 0;
    if (found) {
        const auto skip = static_cast<std::size_t>(from - (end - got));
        reader.take({piece.data() + skip, static_cast<std::size_t>(got) - skip});
    }
    while (at < conf.size) {
        end = std::min(conf.size, at + static_cast<off_t>(piece.size()));
        got = read_piece(conf, piece, end);
        if (got < 0) {
            return -1;
        }
        const auto skip = static_cast<std::size_t>(at - (end - got));
        reader.take({piece.data() + skip, static_cast<std::size_t>(got) - skip});
        at = end;
    }
    return static_cast<ssize_t>(reader.line_feeds_needed());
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

// A file is on disk only once its directory entry is, and the run that
// created it may not have synced that yet. Returns the directory, synced and
// still open, or -1 with `doing` saying what failed.
int sync_directory_of(const std::array<char, PATH_MAX>& name, std::array<char, PATH_MAX>& dir,
                      const char*& doing) {
    dir = name;
    char* slash = std::strrchr(dir.data(), '/');
    if (slash == nullptr) {
        dir = {'.', '\0'};
    } else {
        slash[slash == dir.data() ? 1 : 0] = '\0';
    }
    doing = "open";
    int fd = again([&] { return open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return -1;
    }
    doing = "sync";
    if (again([&] { return fsync(fd); }) == 0) {
        return fd;
    }
    const int error = errno;
    close(fd);  // nothing was written through it
    errno = error;
    return -1;
}

// Whether the file ends with the four sections: 1 or 0, or -1 when it
// cannot be read.
int ends_with_sections(const Conf& conf) {
    if (conf.size < static_cast<off_t>(papyrodesk::share_table_size)) {
        return 0;
    }
    std::array<char, papyrodesk::share_table_size> end;  // only what pread fills is read
    const off_t from = conf.size - static_cast<off_t>(end.size());
    const ssize_t got = again([&] { return pread(conf.fd, end.data(), end.size(), from); });
    if (got < 0) {
        return -1;
    }
    std::string_view rest(end.data(), static_cast<std::size_t>(got));
    for (auto block : papyrodesk::share_table) {
        if (!rest.starts_with(block)) {
            return 0;
        }
        rest.remove_prefix(block.size());
    }
    return 1;
}

constexpr int replaced = -1;

// Appends the sections to the file held, unless `only_if_missing` and the
// file already ends with them, and syncs it. Returns the exit status, or
// `replaced` when another file took its place at the path meanwhile: what was
// written to this one stays with it.
int append_sections(Conf& conf, bool only_if_missing) {
    const int present = only_if_missing ? ends_with_sections(conf) : 0;
    const ssize_t line_feeds_first = present != 0 ? 0 : line_feeds_for(conf);
    if (present < 0 || line_feeds_first < 0) {
        return give_up(conf, 0, "read the end of", smb_conf);
    }
    if (static_cast<std::size_t>(line_feeds_first) > line_feeds.size()) {
        close(conf.fd);  // nothing was written through it
        return report("append to", smb_conf, "its last line is carried on too many times");
    }

    std::array<iovec, 1 + papyrodesk::share_table.size()> bytes{
        bytes_of({line_feeds.data(), static_cast<std::size_t>(line_feeds_first)})};
    std::size_t pending = 0;
    if (present == 0) {
        pending = bytes.size();
        for (std::size_t i = 0; i < papyrodesk::share_table.size(); ++i) {
            bytes[i + 1] = bytes_of(papyrodesk::share_table[i]);
        }
    }
    std::size_t appended = 0;
    if (!append_all(conf, std::span(bytes).first(pending), appended)) {
        return give_up(conf, appended, "append to", smb_conf);
    }
    if (again([&] { return fsync(conf.fd); }) != 0) {
        return give_up(conf, appended, "sync", smb_conf);
    }
    std::array<char, PATH_MAX> dir{};
    const char* doing = nullptr;
    const int dir_fd = sync_directory_of(conf.name, dir, doing);
    if (dir_fd < 0) {
        return give_up(conf, appended, doing, dir.data());
    }
    // Renamed over while this run wrote, as an editor or configuration
    // management writes a file: the sections are not in the file at the path.
    const int found = still_at_path(conf);
    if (found != 1) {
        close(dir_fd);  // only synced
        if (found < 0) {
            return give_up(conf, appended, "stat", smb_conf);
        }
        return let_go(conf) == 0 ? replaced : 1;
    }

    // Committed: the sections are on disk. A close error from here on says
    // nothing about them (close(2)), and is reported for what it is.
    constexpr const char* on_disk = " (the sections were appended and are on disk)";
    if (close(conf.fd) != 0) {
        close(dir_fd);  // only synced
        return report("close", smb_conf, errno, on_disk);
    }
    if (close(dir_fd) != 0) {
        return report("close", dir.data(), errno, on_disk);
    }
    return 0;
}

}  // namespace

int main() {
    // A file-size limit then fails the write, which this run can undo,
    // instead of killing the process with part of a section in the file.
    if (again([] { return std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR ? -1 : 0; }) != 0) {
        return report("ignore SIGXFSZ for", smb_conf, errno);
    }
    // A message to a pipe nobody reads then fails, and the status still tells.
    if (again([] { return std::signal(SIGPIPE, SIG_IGN) == SIG_ERR ? -1 : 0; }) != 0) {
        return report("ignore SIGPIPE for", smb_conf, errno);
    }
    if (const char* failed = open_standard_descriptors(); failed != nullptr) {
        return report(failed, "/dev/null", errno);
    }

    // A file put in the place of the one written gets the sections in turn,
    // unless it already ends with them (a copy of the file as written).
    for (int attempt = 0; attempt < open_attempts; ++attempt) {
        Conf conf;
        if (const int failed = open_locked(conf); failed != 0) {
            return failed;
        }
        if (const int status = append_sections(conf, attempt > 0); status != replaced) {
            return status;
        }
    }
    return report("append to", smb_conf, "it was replaced each time the sections were written");
}
