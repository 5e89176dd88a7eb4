#include "append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "posix.hpp"
#include "process.hpp"
#include "sections.hpp"
#include "syntax.hpp"

namespace papyrodesk {

namespace {

// The end of the held file, read once into memory and served from there;
// what lies before it (a last line carried on further back) is read from the
// file. A read that finds the file shorter than it was when locked fails
// with errno 0: a writer that takes no lock cut it, and the run goes round.
class EndOfFile final : public syntax::Source {
  public:
    // cppcheck-suppress uninitMemberVar ; only what `load` reads is looked at
    explicit EndOfFile(int fd) : fd_(fd) {}

    // Reads the bytes from `from` to `to` into memory, in one call. False,
    // with errno, where they cannot be read, or do not fit (EOVERFLOW).
    bool load(std::uint64_t from, std::uint64_t to) {
        const auto length = static_cast<std::size_t>(to - from);
        if (length > bytes_.size()) {
            errno = EOVERFLOW;
            return false;
        }
        if (!pread_all({bytes_.data(), length}, from)) {
            return false;
        }
        from_ = from;
        to_ = to;
        return true;
    }

    // The bytes from `from` to `to`, which `load` read.
    std::string_view loaded(std::uint64_t from, std::uint64_t to) const {
        return {bytes_.data() + (from - from_), static_cast<std::size_t>(to - from)};
    }

    std::optional<std::string_view> read(std::span<char> scratch, std::uint64_t offset) override {
        if (offset >= from_ && offset + scratch.size() <= to_) {
            return loaded(offset, offset + scratch.size());
        }
        read_further_ = true;
        if (!pread_all(scratch, offset)) {
            return std::nullopt;
        }
        return std::string_view(scratch.data(), scratch.size());
    }

    // Whether a read went further back than what `load` read.
    bool read_further() const {
        return read_further_;
    }

  private:
    // False with errno where the read failed, or 0 where the file ended first.
    bool pread_all(std::span<char> into, std::uint64_t offset) const {
        if (into.empty()) {
            return true;  // an empty file: nothing to ask the kernel for
        }
        const ssize_t got = restarting(
            [&] { return pread(fd_, into.data(), into.size(), static_cast<off_t>(offset)); });
        if (got < 0) {
            return false;
        }
        if (static_cast<std::size_t>(got) != into.size()) {
            errno = 0;
            return false;
        }
        return true;
    }

    int fd_;
    // Enough for the piece before the bytes a run writes, and those bytes.
    std::array<char, syntax::piece_size + max_line_feeds + share_table_size> bytes_;
    std::uint64_t from_ = 0;
    std::uint64_t to_ = 0;
    bool read_further_ = false;
};

// Where the last piece before `end` starts: the syntax's first read back.
std::uint64_t last_piece_from(std::uint64_t end) {
    return end - std::min<std::uint64_t>(end, syntax::piece_size);
}

// Whether the file, `size` bytes long, holds the bytes of an earlier round
// where they went, as a writer that rewrote it in place over them wrote them
// back; empty when a read failed. None, where there are none, are not read.
std::optional<bool> holds_earlier_bytes(EndOfFile& file, std::uint64_t size, const Run& run) {
    if (run.earlier.length == 0 || size < run.earlier.at + run.earlier.length) {
        return false;
    }
    std::array<char, max_line_feeds + share_table_size> there;  // only what is read is looked at
    const std::optional<std::string_view> read =
        file.read(std::span(there).first(run.earlier.length), run.earlier.at);
    if (!read) {
        return std::nullopt;
    }
    return is_written(*read, run.earlier.plan);
}

// The plan for a file of `size` bytes, whose end `file` has loaded; empty when
// a read failed. Its line feeds may be more than a run puts.
std::optional<Plan> plan_for(EndOfFile& file, std::uint64_t size, const Run& run) {
    const std::optional<bool> earlier = holds_earlier_bytes(file, size, run);
    if (!earlier) {
        return std::nullopt;
    }
    std::array<char, syntax::piece_size> piece;  // only what is read into it is looked at
    static_assert(piece.size() >= unfinished_copy_window);
    const std::size_t window = std::min<std::uint64_t>(size, unfinished_copy_window);
    const std::optional<std::string_view> read =
        file.read(std::span(piece).first(window), size - window);
    if (!read) {
        return std::nullopt;
    }
    const std::string_view end = *read;
    if (*earlier || (run.replaced && ends_with(end, sections))) {
        return Plan{.skip = sections.size()};
    }
    // An unfinished copy is finished only where the server would read its
    // first line as a header of its own, as it would have read a whole copy.
    if (const std::size_t unfinished = unfinished_copy_length(end, size); unfinished > 0) {
        const auto before = syntax::line_feeds_before_header(file, size - unfinished, piece);
        if (!before) {
            return std::nullopt;
        }
        if (*before == 0) {
            return Plan{.skip = unfinished};
        }
    }
    const auto needed = syntax::line_feeds_before_header(file, size, piece);
    if (!needed) {
        return std::nullopt;
    }
    return Plan{.line_feeds = *needed};
}

// A read of the end that failed, errno saying why: a file found shorter than
// it was when locked, or the file cut short (errno 0), is another round.
Step read_failed(Run& run) {
    if (errno != 0) {
        return fail(run, failed("read the end of", smb_conf));
    }
    close_held(run.conf);
    return Step::again;
}

// A file is on disk only once its directory entry is, and the run that
// created it may not have synced that yet.
Step sync_directory(Run& run) {
    auto& dir = run.conf.dir;
    std::memcpy(dir.data(), run.conf.name.data(), std::strlen(run.conf.name.data()) + 1);
    char* slash = std::strrchr(dir.data(), '/');
    if (slash == nullptr) {
        dir[0] = '.';
        dir[1] = '\0';
    } else {
        slash[slash == dir.data() ? 1 : 0] = '\0';
    }
    const int fd = restarting([&] { return open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return fail(run, failed("open", dir.data()));
    }
    const Step synced = restarting([&] { return fsync(fd); }) == 0
                            ? Step::done
                            : fail(run, failed("sync", dir.data()));
    close(fd);  // only read, and synced or failed: a close has nothing more to say
    return synced;
}

// Takes this run's bytes back out of the file held, only while its lease
// keeps every other writer out and the file still ends with those very
// bytes: the cut must not cut another writer's, nor make the file longer.
// Without the lease, any writer that takes no lock may rewrite the file in
// place between the look and the cut, so the bytes are left, unless none of
// them is there any more. The kernel is asked last, just before the cut: a
// run stopped for the lease-break time while a writer waited no longer has
// the lease it took, and that writer may have written since the look.
TakenBack take_back_bytes(Run& run) {
    run.written.still_there = run.written.length;
    if (run.written.length == 0) {
        return TakenBack::all;
    }
    // The writer that kept the lease from this run has most often closed the
    // file by now; under a lease, nothing changes between the look and the cut.
    lease_again(run.conf);
    // In one read, their bytes as far as the file holds them, and one past.
    std::array<char, max_line_feeds + share_table_size + 1> back;  // only what pread fills is read
    const ssize_t got = restarting([&] {
        return pread(run.conf.fd, back.data(), run.written.length + 1,
                     static_cast<off_t>(run.written.at));
    });
    if (got < 0) {
        return TakenBack::not_all;
    }
    const Look look =
        look_at_bytes({back.data(), static_cast<std::size_t>(got)}, run.written, run.plan);
    run.written = look.written;
    if (!look.may_cut || !lease_keeps_writers_out(run.conf)) {
        return look.taken;
    }
    if (restarting([&] { return ftruncate(run.conf.fd, static_cast<off_t>(run.written.at)); }) !=
        0) {
        return TakenBack::not_all;
    }
    run.written.length = run.written.still_there = 0;
    return TakenBack::all;
}

// Another writer changed the file held while this run wrote: the run takes
// its bytes back, lets the file go and goes round. A file that another
// writer rewrote in place past them is, for the next round, as one renamed
// over the path: where it already ends with the sections, it gets nothing
// more. Where the bytes cannot be taken back, the run fails, and says so.
Step changed_under_run(Run& run) {
    const Written before = run.written;
    switch (take_back_bytes(run)) {
        case TakenBack::cut_away:
            run.replaced = true;
            run.earlier = {run.plan, before.at, before.length};
            break;
        case TakenBack::all:
            break;
        case TakenBack::not_all:
            return fail(run, refused("append to", smb_conf,
                                     "another program changed it as it was written"));
    }
    close_held(run.conf);
    return Step::again;
}

// A read back that failed, errno saying why: a file found shorter than this
// run left it (errno 0) was changed under it.
Step read_back_failed(Run& run) {
    return errno == 0 ? changed_under_run(run) : fail(run, failed("read back", smb_conf));
}

}  // namespace

std::size_t write_plan(int fd, const Plan& plan) {
    // One writev, so that neither another writer nor a run killed part way
    // finds them interleaved with another's; a short one is carried on.
    std::array<char, max_line_feeds + share_table_size> bytes;  // only the plan's are written
    const std::string_view feeds = line_feeds_of(plan);
    const std::string_view ours = sections_of(plan);
    std::memcpy(bytes.data(), feeds.data(), feeds.size());
    std::memcpy(bytes.data() + feeds.size(), ours.data(), ours.size());
    std::size_t written = 0;
    while (written < size_of(plan)) {
        errno = 0;
        const iovec rest{bytes.data() + written, size_of(plan) - written};
        const ssize_t wrote = restarting([&] { return writev(fd, &rest, 1); });
        if (wrote <= 0) {
            return written;
        }
        written += static_cast<std::size_t>(wrote);
    }
    return written;
}

Step plan_append(Run& run) {
    const auto size = static_cast<std::uint64_t>(run.conf.size);
    EndOfFile file(run.conf.fd);
    if (!file.load(last_piece_from(size), size)) {
        return read_failed(run);
    }
    const std::optional<Plan> plan = plan_for(file, size, run);
    if (!plan) {
        return read_failed(run);
    }
    if (plan->line_feeds > max_line_feeds) {
        return fail(run,
                    refused("append to", smb_conf, "its last line is carried on too many times"));
    }
    run.plan = *plan;
    run.written.at = size;
    run.written.length = 0;
    // One that read no further back is cheaper to make again than to keep.
    const std::string_view last_piece =
        file.loaded(file.read_further() ? last_piece_from(size) : size, size);
    std::memcpy(run.planned_end.bytes.data(), last_piece.data(), last_piece.size());
    run.planned_end.length = last_piece.size();
    return Step::done;
}

Step write_sections(Run& run) {
    // A plan of nothing: the file holds the sections already, as another
    // writer left it, and only needs to be on disk before the run says so.
    if (size_of(run.plan) > 0) {
        if (!hold_signals(run.signals)) {
            return fail(run, failed("hold the signals for", smb_conf));
        }
        run.written.length = write_plan(run.conf.fd, run.plan);
        if (run.written.length != size_of(run.plan)) {
            return fail(run, errno != 0
                                 ? failed("append to", smb_conf)
                                 : refused("append to", smb_conf, "the write took no bytes"));
        }
        // With O_APPEND the offset is now just past this run's bytes, wherever
        // the end of the file was when they went in: a writer that takes no
        // lock may have cut or grown it since the plan was made.
        const off_t end = restarting([&] { return lseek(run.conf.fd, 0, SEEK_CUR); });
        if (end < 0) {
            return fail(run, failed("append to", smb_conf));
        }
        run.written.at = static_cast<std::uint64_t>(end) - run.written.length;
        if (run.written.at != static_cast<std::uint64_t>(run.conf.size)) {
            return changed_under_run(run);
        }
    }
    // The lease kept every writer out from the plan to here, so that nothing
    // went in between; what a writer does while the disk syncs, the check
    // that follows sees, as it sees it where the run had no lease.
    give_up_lease(run.conf);
    if (restarting([&] { return fsync(run.conf.fd); }) != 0) {
        return fail(run, failed("sync", smb_conf));
    }
    return sync_directory(run);
}

Step check_in_file(Run& run) {
    // The lease again, given up for the syncs: a writer that came in while
    // the disk synced has most often closed the file by now, and one that
    // comes while this run looks waits for it, rather than catching the file
    // half rewritten, which the run could then only leave as it is.
    lease_again(run.conf);
    // Renamed over while this run wrote, as an editor or configuration
    // management writes a file: what was written stays with the file held.
    // (A run that wrote nothing had found the file replaced already.)
    if (const Step at_path = still_at_path(run.conf, run.outcome); at_path != Step::done) {
        if (at_path == Step::again) {
            run.replaced = true;
            close_held(run.conf);
        }
        return at_path;
    }
    // Or rewritten in place, as cp or a shell's > does: cut, then written
    // anew. What the file holds now must be this run's bytes, after the end
    // the plan was made for: the same plan, or the same last piece where the
    // plan read further back, as for a carried-on last line. (A rewrite that
    // kept the size and those 4 KiB, and changed what lies further back, is
    // not one that cp or an editor makes.)
    const std::uint64_t at = run.written.at;
    const std::uint64_t end = at + run.written.length;
    EndOfFile file(run.conf.fd);
    if (!file.load(last_piece_from(at), end)) {
        return read_back_failed(run);
    }
    if (!is_written(file.loaded(at, end), run.plan)) {
        return changed_under_run(run);
    }
    if (file.loaded(last_piece_from(at), at) ==
        std::string_view(run.planned_end.bytes.data(), run.planned_end.length)) {
        return Step::done;
    }
    const std::optional<Plan> plan = plan_for(file, at, run);
    if (!plan) {
        return read_back_failed(run);
    }
    return *plan == run.plan ? Step::done : changed_under_run(run);
}

void commit(Run& run) {
    close_held(run.conf);
    run.outcome = Outcome{};
}

void give_up(Run& run) {
    Outcome& why = run.outcome;
    HeldFile& conf = run.conf;
    if (conf.fd < 0) {
        return;
    }
    why.remark = Remark::none;
    if (take_back_bytes(run) == TakenBack::not_all) {
        why.remark = run.written.over ? Remark::last_left : Remark::bytes_left;
        why.bytes_left = run.written.still_there;
        why.bytes_at = run.written.at;
    } else if (conf.created) {
        // Only a file that was still empty when this run locked it is this
        // run's to remove, and only the very file, not one put in its place.
        struct stat held = {};
        struct stat named = {};
        const bool empty =
            restarting([&] { return fstat(conf.fd, &held); }) == 0 && held.st_size == 0;
        if (conf.size != 0 || !empty) {
            why.remark = Remark::created_file;
        } else {
            const bool removed = restarting([&] { return lstat(conf.name.data(), &named); }) == 0 &&
                                 named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
                                 restarting([&] { return unlink(conf.name.data()); }) == 0;
            why.remark = removed ? Remark::none : Remark::empty_file;
        }
    }
    close_held(conf);  // the file is already as the remark says
    why.status = why.remark == Remark::none ? Status::unchanged : Status::left_behind;
}

}  // namespace papyrodesk
