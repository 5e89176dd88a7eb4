#include "outcome.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace papyrodesk {

namespace {
constexpr const char* program = "papyrodesk-shares";
}

Outcome appended() {
    return {.status = Status::appended};
}

Outcome failed(const char* doing, const char* file) {
    return {.doing = doing, .file = file, .error = errno};
}

Outcome refused(const char* doing, const char* file, const char* reason) {
    return {.doing = doing, .file = file, .reason = reason};
}

int report(const Outcome& outcome) {
    if (outcome.status == Status::appended) {
        return 0;
    }
    const char* reason = outcome.error != 0 ? std::strerror(outcome.error) : outcome.reason;
    // Always fits: the longest remark is under 60 bytes and the count under 20 digits.
    std::array<char, 96> remark{};
    if (outcome.remark == Remark::bytes_left) {
        static_cast<void>(std::snprintf(remark.data(), remark.size(), " (the %zu %s)",
                                        outcome.bytes_left, remarks::bytes_left));
    } else if (outcome.remark != Remark::none) {
        static_cast<void>(
            std::snprintf(remark.data(), remark.size(), " (%s)", words_of(outcome.remark)));
    }
    // A message that cannot be written leaves the status to tell.
    static_cast<void>(dprintf(STDERR_FILENO, "%s: cannot %s %s: %s%s\n", program, outcome.doing,
                              outcome.file, reason, remark.data()));
    return static_cast<int>(outcome.status);
}

const char* words_of(Remark remark) {
    switch (remark) {
        case Remark::none:
            return "";
        case Remark::on_disk:
            return remarks::on_disk;
        case Remark::bytes_left:
            return remarks::bytes_left;
        case Remark::empty_file:
            return remarks::empty_file;
        case Remark::created_file:
            return remarks::created_file;
    }
    return "";
}

}  // namespace papyrodesk
