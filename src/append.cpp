#include "append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "posix.hpp"
#include "sections.hpp"
#include "syntax.hpp"

namespace papyrodesk {

namespace {

constexpr std::array<char, max_line_feeds> line_feeds = [] {
    std::array<char, max_line_feeds> all{};
    all.fill('\n');
    return all;
}();

iovec bytes_of(std::string_view text) {
    return {const_cast<char*>(text.data()), text.size()};
}

// A read that failed: a file cut short under the lock says so, as no errno can.
Outcome read_failed(const HeldBytes& file) {
    return file.cut_short() ? refused("read the end of", smb_conf, "it changed while it was read")
                            : failed("read the end of", smb_conf);
}

// Writes every byte, carrying a short write on from where it stopped; one
// writev when nothing stops it, so that runs never interleave their sections.
bool write_all(const HeldFile& conf, std::span<iovec> pending, std::size_t& written) {
    while (!pending.empty()) {
        const ssize_t wrote = restarting(
            [&] { return writev(conf.fd, pending.data(), static_cast<int>(pending.size())); });
        if (wrote <= 0) {
            if (wrote == 0) {
                errno = EIO;
            }
            return false;
        }
        auto done = static_cast<std::size_t>(wrote);
        written += done;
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
int sync_directory(HeldFile& conf, const char*& doing) {
    std::memcpy(conf.dir.data(), conf.name.data(), std::strlen(conf.name.data()) + 1);
    char* slash = std::strrchr(conf.dir.data(), '/');
    if (slash == nullptr) {
        conf.dir[0] = '.';
        conf.dir[1] = '\0';
    } else {
        slash[slash == conf.dir.data() ? 1 : 0] = '\0';
    }
    doing = "open";
    const int fd =
        restarting([&] { return open(conf.dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return -1;
    }
    doing = "sync";
    if (restarting([&] { return fsync(fd); }) == 0) {
        return fd;
    }
    const int error = errno;
    close(fd);  // nothing was written through it
    errno = error;
    return -1;
}

// Whether the bytes that end at `end` are still the line feeds and the
// sections written: not when the file was rewritten in place (truncated and
// written anew). Bytes after them, from a writer that took the lock, are fine.
std::optional<bool> holds_what_was_written(const HeldFile& conf, off_t end, std::string_view first,
                                           std::string_view rest) {
    std::array<char, max_line_feeds + share_table_size> back;  // only what pread fills is read
    const std::size_t length = first.size() + rest.size();
    if (end < static_cast<off_t>(length)) {
        return false;
    }
    const ssize_t got = restarting(
        [&] { return pread(conf.fd, back.data(), length, end - static_cast<off_t>(length)); });
    if (got < 0) {
        return std::nullopt;
    }
    const std::string_view read(back.data(), static_cast<std::size_t>(got));
    return read.size() == length && first_bytes(read, first.size()) == first &&
           ends_with(read, rest);
}

// Takes back what this run did while it holds the lock: its bytes, as long
// as the file still ends with them, and a file that it created and that was
// still empty when it took the lock (bytes another run put in it are that
// run's). Then closes it, and ends the run with `why` and what is left.
Outcome take_back(HeldFile& conf, std::size_t written, Outcome why) {
    struct stat held = {};
    struct stat named = {};
    why.remark = Remark::none;
    if (restarting([&] { return fstat(conf.fd, &held); }) == 0 &&
        held.st_size == conf.size + static_cast<off_t>(written) &&
        (written == 0 || restarting([&] { return ftruncate(conf.fd, conf.size); }) == 0)) {
        if (conf.created && conf.size != 0) {
            why.remark = Remark::created_file;
        } else if (conf.created) {
            // Only the very file this run created goes, not one put in its place.
            const bool removed = restarting([&] { return lstat(conf.name.data(), &named); }) == 0 &&
                                 named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
                                 restarting([&] { return unlink(conf.name.data()); }) == 0;
            why.remark = removed ? Remark::none : Remark::empty_file;
        }
    } else if (written == 0) {
        // Another writer's bytes are in it; those are not this run's to remove.
        why.remark = conf.created ? Remark::created_file : Remark::none;
    } else {
        why.remark = Remark::bytes_left;
        why.bytes_left = written;
    }
    // The file is already as the remark says; closing it changes nothing.
    close(conf.fd);
    conf.fd = -1;
    why.status = why.remark == Remark::none ? Status::unchanged : Status::left_behind;
    return why;
}

// Closes the file and its directory once the sections are on disk in the
// file at the path. A close error from here on says nothing about them
// (close(2)), and is reported for what it is.
Outcome commit(HeldFile& conf, int dir_fd) {
    Outcome end = appended();
    if (close(conf.fd) != 0) {
        end = failed("close", smb_conf);
    }
    conf.fd = -1;
    if (close(dir_fd) != 0 && end.status == Status::appended) {
        end = failed("close", conf.dir.data());
    }
    if (end.status != Status::appended) {
        end.status = Status::left_behind;
        end.remark = Remark::on_disk;
    }
    return end;
}

}  // namespace

Outcome abandon(HeldFile& conf, const Outcome& why) {
    return conf.fd < 0 ? why : take_back(conf, 0, why);
}

std::optional<Outcome> plan_append(const HeldFile& conf, bool after_replacement, Plan& plan) {
    plan = Plan{};
    const HeldBytes file(conf);
    const auto size = static_cast<std::uint64_t>(conf.size);
    std::array<char, syntax::piece_size> piece;  // only what is read into it is looked at
    static_assert(piece.size() >= torn_copy_window);

    const std::size_t window = std::min<std::uint64_t>(size, torn_copy_window);
    if (!file.read(std::span(piece).first(window), size - window)) {
        return read_failed(file);
    }
    const std::string_view end(piece.data(), window);
    if (after_replacement && ends_with(end, sections)) {
        plan.nothing = true;
        return std::nullopt;
    }
    // An unfinished copy is finished only where the server would read its
    // first line as a header of its own, as it would have read a whole copy.
    if (const std::size_t torn = torn_copy_length(end, window == size); torn > 0) {
        const auto before = syntax::line_feeds_before_header(file, size - torn, piece);
        if (!before) {
            return read_failed(file);
        }
        if (*before == 0) {
            plan.from = torn;
            return std::nullopt;
        }
    }
    const auto needed = syntax::line_feeds_before_header(file, size, piece);
    if (!needed) {
        return read_failed(file);
    }
    if (*needed > line_feeds.size()) {
        return refused("append to", smb_conf, "its last line is carried on too many times");
    }
    plan.line_feeds = *needed;
    return std::nullopt;
}

std::optional<Outcome> append(HeldFile& conf, const Plan& plan) {
    const std::string_view first{line_feeds.data(), plan.nothing ? 0 : plan.line_feeds};
    const std::string_view rest =
        plan.nothing ? std::string_view() : last_bytes(sections, sections.size() - plan.from);
    std::array<iovec, 2> bytes{bytes_of(first), bytes_of(rest)};
    std::size_t written = 0;
    if (!write_all(conf, std::span(bytes).first(rest.empty() ? 0 : 2), written)) {
        return take_back(conf, written, failed("append to", smb_conf));
    }
    // With O_APPEND the offset is now just past this run's bytes, wherever
    // the end of the file was when they went in.
    const off_t end = restarting([&] { return lseek(conf.fd, 0, SEEK_CUR); });
    if (end < 0) {
        return take_back(conf, written, failed("append to", smb_conf));
    }
    if (restarting([&] { return fsync(conf.fd); }) != 0) {
        return take_back(conf, written, failed("sync", smb_conf));
    }
    const char* doing = nullptr;
    const int dir_fd = sync_directory(conf, doing);
    if (dir_fd < 0) {
        return take_back(conf, written, failed(doing, conf.dir.data()));
    }
    // Renamed over while this run wrote, as an editor or configuration
    // management writes a file, or truncated and written anew in place: the
    // sections are not in the file at the path.
    const std::optional<bool> at_path = is_at_path(conf);
    if (!at_path) {
        close(dir_fd);  // only synced
        return take_back(conf, written, failed("stat", smb_conf));
    }
    const std::optional<bool> intact =
        *at_path ? holds_what_was_written(conf, end, first, rest) : std::optional(false);
    if (!intact) {
        close(dir_fd);  // only synced
        return take_back(conf, written, failed("read back", smb_conf));
    }
    if (!*intact) {
        close(dir_fd);  // only synced
        return let_go(conf) ? std::nullopt : std::optional(failed("close", smb_conf));
    }
    return commit(conf, dir_fd);
}

}  // namespace papyrodesk
