#include "outcome.hpp"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace papyrodesk {

namespace {

// A line put together in memory: nothing of stdio, which may seek or write
// standard error on its own, comes between the failure and the one write.
// What does not fit is cut, and the line still ends in its line feed.
class Line {
  public:
    Line& operator<<(std::string_view text) {
        const std::size_t room = bytes_.size() - 1 - length_;
        const std::size_t n = text.size() < room ? text.size() : room;
        std::memcpy(bytes_.data() + length_, text.data(), n);
        length_ += n;
        return *this;
    }
    Line& operator<<(std::size_t number) {
        std::array<char, 20> digits;  // 2^64 has 20
        std::size_t at = digits.size();
        do {
            digits[--at] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        return *this << std::string_view(digits.data() + at, digits.size() - at);
    }
    // A message that cannot be written leaves the status to tell.
    void write_to(int fd) {
        bytes_[length_++] = '\n';
        static_cast<void>(::write(fd, bytes_.data(), length_));
    }

  private:
    // The path is at most PATH_MAX; the rest is this program's own words.
    std::array<char, PATH_MAX + 256> bytes_;  // only the first length_ are written
    std::size_t length_ = 0;
};

}  // namespace

Outcome failed(const char* doing, const char* file) {
    return {.status = Status::unchanged, .doing = doing, .file = file, .error = errno};
}

Outcome refused(const char* doing, const char* file, const char* reason) {
    return {.status = Status::unchanged, .doing = doing, .file = file, .reason = reason};
}

void say(const Outcome& outcome) {
    if (outcome.status == Status::appended) {
        return;
    }
    Line line;
    line << program_name << ": cannot " << outcome.doing << " " << outcome.file << ": "
         << (outcome.error != 0 ? std::strerror(outcome.error) : outcome.reason);
    switch (outcome.remark) {
        case Remark::none:
            break;
        case Remark::bytes_left:
        case Remark::last_left: {
            const bool last = outcome.remark == Remark::last_left;
            line << (last ? " (the last " : " (the ") << outcome.bytes_left << " "
                 << remarks::bytes_left << " at offset "
                 << static_cast<std::size_t>(outcome.bytes_at) << " " << remarks::bytes_left_at
                 << (last ? "; " : "") << (last ? remarks::last_left_lines : "") << ")";
            break;
        }
        case Remark::empty_file:
            line << " (" << remarks::empty_file << ")";
            break;
        case Remark::created_file:
            line << " (" << remarks::created_file << ")";
            break;
    }
    line.write_to(STDERR_FILENO);
}

void say_found(const char* file, const char* what, std::uint64_t at) {
    Line line;
    line << program_name << ": " << file << ": " << what << " at offset "
         << static_cast<std::size_t>(at);
    line.write_to(STDERR_FILENO);
}

}  // namespace papyrodesk
