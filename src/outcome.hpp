// How a run ends: its exit status and the one line that says why.
//
// The functions of this program return in one of three ways:
//  - a result: `bool`, or `std::optional` of a value, false or empty when a
//    system call failed, with errno saying why;
//  - a step of the run: `std::optional<Outcome>`, the Outcome when the run
//    ends there, empty when it goes on;
//  - a pure answer, the value itself (the configuration's syntax).
#pragma once

#include <cstddef>
#include <cstdint>

namespace papyrodesk {

enum class Status : std::uint8_t {
    appended = 0,     // the sections are in the file at the path, and on disk
    unchanged = 1,    // nothing was appended to the file at the path
    left_behind = 2,  // the file is not as it was; the remark says what is left
};

// What a run that could not leave the file as it was says it left.
enum class Remark : std::uint8_t {
    none,
    on_disk,       // a close failed after the sections were safely on disk
    bytes_left,    // the bytes it had appended could not be taken back
    empty_file,    // the file it created could not be removed
    created_file,  // another run or program wrote in the file it created
};

struct Outcome {
    Status status = Status::unchanged;
    const char* doing = "";  // what failed: "open", "append to", ...
    const char* file = "";
    int error = 0;  // errno, or 0 when `reason` says why
    const char* reason = "";
    Remark remark = Remark::none;
    std::size_t bytes_left = 0;  // with Remark::bytes_left
};

// The sections are in the file at the path, and on disk.
Outcome appended();
// A system call failed; errno says why.
Outcome failed(const char* doing, const char* file);
// The run refuses, for a reason of its own.
Outcome refused(const char* doing, const char* file, const char* reason);

// The remarks' own words, as they end the line in parentheses; the count of
// bytes goes before those of `bytes_left`.
namespace remarks {
inline constexpr const char* on_disk = "the sections were appended and are on disk";
inline constexpr const char* bytes_left = "bytes it had appended could not be taken back";
inline constexpr const char* empty_file = "an empty file was left in its place";
inline constexpr const char* created_file = "the file it had created was left in place";
}  // namespace remarks

const char* words_of(Remark remark);

// Says why the run ends, unless it appended, and returns its exit status.
int report(const Outcome& outcome);

}  // namespace papyrodesk
