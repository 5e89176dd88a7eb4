// How a run ends: its exit status and the one line that says why.
//
// The functions of this program return in one of three ways:
//  - a system call's wrapper: `bool`, a count or a descriptor, or
//    `std::optional` of a value; false, -1, empty or a count short of what
//    was asked when it could not, with errno as the kernel set it (0 where
//    a call took nothing and said nothing);
//  - a step of the run: a `Step`, which says whether the run goes on, goes
//    round again, or has failed, the Outcome it ends with kept in the run;
//    the last steps (commit, give up) end the run, and return nothing;
//  - a pure answer, the value itself (the configuration's syntax, the bytes,
//    an Outcome made from errno or a reason, the exit status).
// What else returns nothing has nothing to report: a close whose word does
// not count, a pause that a signal may only cut short, the line that says
// how the run ended.
#pragma once

#include <cstddef>
#include <cstdint>

namespace papyrodesk {

enum class Status : std::uint8_t {
    appended = 0,     // the sections are in the file at the path, and on disk
    unchanged = 1,    // nothing this run wrote is left in the file at the path
    left_behind = 2,  // the file is not as it was; the remark says what is left
};

// How a step leaves the run.
enum class Step : std::uint8_t {
    done,    // it did its part: the run goes on
    again,   // the file changed under the run, which let it go: another round
    failed,  // the run ends, as its Outcome says
};

// What a run that could not leave the file as it was says it left.
enum class Remark : std::uint8_t {
    none,
    bytes_left,    // the bytes it had appended could not be taken back
    last_left,     // nor could the last of them, after another writer's over the first
    empty_file,    // the file it created could not be removed
    created_file,  // another run or program wrote in the file it created
};

struct Outcome {
    Status status = Status::appended;
    const char* doing = "";  // what failed: "open", "append to", ...
    const char* file = "";
    int error = 0;  // errno, or 0 when `reason` says why
    const char* reason = "";
    Remark remark = Remark::none;
    std::size_t bytes_left = 0;  // with Remark::bytes_left
    std::uint64_t bytes_at = 0;  // where they start, with Remark::bytes_left
};

// Ends with `why`: the step that says so has failed.
inline Step fail(Outcome& outcome, const Outcome& why) {
    outcome = why;
    return Step::failed;
}

// A system call failed; errno says why.
Outcome failed(const char* doing, const char* file);
// The run refuses, for a reason of its own.
Outcome refused(const char* doing, const char* file, const char* reason);

// A reason given in more than one place.
namespace reasons {
inline constexpr const char* lock_held = "another program held its lock for a minute";
}  // namespace reasons

// The remarks' own words, as they end the line in parentheses; the count of
// bytes goes before those of `bytes_left`, and where they start after them.
namespace remarks {
inline constexpr const char* bytes_left = "bytes it had appended";
inline constexpr const char* bytes_left_at = "could not be taken back";
inline constexpr const char* last_left_lines = "the section before them may have taken their lines";
inline constexpr const char* empty_file = "an empty file was left in its place";
inline constexpr const char* created_file = "the file it had created was left in place";
}  // namespace remarks

// The program's name, as its messages start, and the configuration's path,
// which they name and the run holds (fixed when the program is built): the
// unit that holds the program's main defines them.
extern const char* const program_name;
extern const char* const smb_conf;
extern const std::size_t smb_conf_size;  // of the bytes that hold it, its NUL among them

// Says why the run ends, unless it appended, in one line and one write(2);
// a line that cannot be written leaves the exit status to tell.
void say(const Outcome& outcome);

// Says, in one line and one write(2), what was found in `file` and where,
// for a program that goes on: "program: file: what at offset N".
void say_found(const char* file, const char* what, std::uint64_t at);

// The exit status that the outcome ends the program with.
inline int exit_status(const Outcome& outcome) {
    return static_cast<int>(outcome.status);
}

}  // namespace papyrodesk
