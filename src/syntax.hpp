// How the file server reads the end of its configuration: how many line feeds
// must go between the file's last byte and a section header appended after it,
// so that the header starts a section of its own and the lines before it read
// as they did. Pure: it makes no system call, and reads the file only through
// the small interface below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace papyrodesk::syntax {

// The end of the file is read in pieces of this size, backwards as far as it
// takes to find where the server's reading of its last logical line can
// start: one piece for a file of ordinary lines, however long the file, and
// for a last line carried on over lines that are not comments.
inline constexpr std::size_t piece_size = 4096;

// The bytes of the file, as the reading below asks for them.
class Source {
  public:
    // The `scratch.size()` bytes that start at `offset`: read into `scratch`,
    // or where the source already holds them. Empty when they cannot all be
    // read, errno saying why (a source of a file that can end short of them
    // may say so by 0).
    virtual std::optional<std::string_view> read(std::span<char> scratch, std::uint64_t offset) = 0;

  protected:
    Source() = default;
    ~Source() = default;
    Source(const Source&) = default;
    Source& operator=(const Source&) = default;
};

// The line feeds that go before a header appended to a file of `size` bytes:
// one to end an unfinished line, then one for each time the last logical line
// would still carry on into the header, and no more. Reads the file in pieces
// of `piece.size()` bytes, into `piece`; empty when the source failed.
std::optional<std::size_t> line_feeds_before_header(Source& file, std::uint64_t size,
                                                    std::span<char> piece);

// The same answer from a reading of all of `text`, front to back.
std::size_t line_feeds_after(std::string_view text);

}  // namespace papyrodesk::syntax
