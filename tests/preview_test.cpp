// The preview against the run itself: for each end a configuration may have,
// what the preview prints is what a run then appends, byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace fs = std::filesystem;

namespace {

using harness::Child;
using harness::Outcome;
using harness::run_tool;
using harness::Scratch;
using harness::shares;
using harness::slurp;

const std::string global = "[global]\n   workgroup = WORKGROUP\n";

Outcome preview(const Scratch& scratch, const std::vector<std::string>& args) {
    Child child;
    child.program = PREVIEW;
    return run_tool(scratch, args, child);
}

// A file of `size` bytes that ends with the first `k` bytes of a copy: at a
// page's end, where a killed write stops, when `size` is a multiple of 4096.
std::string unfinished_copy(std::size_t size, std::size_t k) {
    std::string pad = "#" + std::string(size - k - 2, '-') + "\n";
    return pad + shares().substr(0, k);
}

struct End {
    std::string name;
    std::optional<std::string> content;  // none: no file
    // Where a part of a copy stands, which the preview says on standard error.
    std::optional<std::size_t> part = std::nullopt;
};

// What the preview says of a part of a copy at `at`.
std::string part_at(std::size_t at) {
    return "papyrodesk-shares-preview: " + harness::conf_name +
           ": a part of a copy of the sections, or a share of one of their names, at offset " +
           std::to_string(at) + "\n";
}

std::vector<End> ends() {
    std::vector<End> all = {
        {"no file", std::nullopt},
        {"an empty file", ""},
        {"a file of one byte", "x"},
        {"a file of one line feed", "\n"},
        {"a section whose name starts as one of theirs", "[Erronea]\n   path = /srv/erronea\n"},
        {"a last line with its line feed", global},
        {"a last line without one", global + "   comment = a"},
        {"a last line carried on", global + "   comment = a \\\n"},
        {"a carried-on last line without its line feed", global + "   comment = a\\\\"},
        {"a last line of blanks", global + "   "},
        {"a byte that is not UTF-8", global + "# caf\xe9\n"},
        {"a whole copy already", global + shares()},
        {"the first bytes of a copy, not at a page's end", global + shares().substr(0, 100),
         global.size()},
    };
    for (std::size_t k = 1; k < shares().size(); ++k) {
        all.push_back({"unfinished copy of " + std::to_string(k), unfinished_copy(4096, k)});
    }
    return all;
}

TEST(Preview, PrintsWhatTheRunThenAppends) {
    for (const End& end : ends()) {
        SCOPED_TRACE(end.name);
        Scratch scratch;
        fs::create_directories(scratch.conf().parent_path());
        if (end.content) {
            harness::write_file(scratch.conf(), *end.content);
        }
        const Outcome shown = preview(scratch, {harness::conf_name});
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.err, end.part ? part_at(*end.part) : "");
        const Outcome ran = run_tool(scratch);
        ASSERT_EQ(ran.status, 0) << ran.err;
        ASSERT_EQ(slurp(scratch.conf()), end.content.value_or("") + shown.out);
    }
}

// A header of the four sections from the start of a line, outside every
// whole copy, is said on standard error with where it stands: what is left
// of a copy that another writer wrote over the first of, or a share of one of
// their names, which a run leaves as they are. What is printed stays what the
// run appends. (A copy that a killed run left unfinished at the end is
// finished, and said by no line: PrintsWhatTheRunThenAppends.)
TEST(Preview, SaysWhereAPartOfACopyIs) {
    const std::string remnant = shares().substr(60);  // from inside [Entrada]'s lines
    const std::size_t saida = remnant.find("[Saida]\n");
    const std::string lines(100'000, '#');
    std::string many = global + shares();
    while (many.size() < 200'000) {
        many += "   comment = a line of the administrator's own\n";
    }
    const struct {
        const char* name;
        std::string content;
        std::size_t at;
    } cases[] = {
        {"the last bytes of a copy after another writer's",
         global + "[data]\n   path = /srv/data" + remnant, global.size() + 26 + saida},
        {"a whole copy, then the last bytes of another", global + shares() + remnant,
         global.size() + shares().size() + saida},
        {"a share of one of their names", global + "[Erro]\n   path = /srv/erro\n", global.size()},
        {"past a line longer than a piece read", lines + "\n[Erro]\n", lines.size() + 1},
        {"past many lines, after a whole copy", many + "[Saida]\n", many.size()},
        {"a share of one of their names on the first line", "[Erro]\n   path = /srv/erro\n", 0},
        // The first read takes 64 KiB and the sections' size; a whole copy
        // that it ends one byte short of is read on before it is looked at.
        {"past a whole copy that the first read ends one byte short of",
         std::string(65536, '#') + "\n" + shares() + "[Saida]\n", 65537 + shares().size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        scratch.put_conf(c.content);
        const Outcome shown = preview(scratch, {harness::conf_name});
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.err, part_at(c.at));
        const Outcome ran = run_tool(scratch);
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(slurp(scratch.conf()), c.content + shown.out);
    }
}

// A caller that closed standard output, with or without standard input, gets
// no answer, and is told so: the bytes would otherwise go nowhere, and the
// status would say they were printed.
TEST(Preview, SaysWhenStandardOutputIsClosed) {
    for (const bool stdin_closed : {false, true}) {
        SCOPED_TRACE(stdin_closed ? "standard input closed too" : "standard output closed");
        Scratch scratch;
        scratch.put_conf(global);
        Child child;
        child.program = PREVIEW;
        child.stdout_closed = true;
        if (stdin_closed) {
            child.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-"};
        }
        const Outcome shown = run_tool(scratch, {harness::conf_name}, child);
        EXPECT_EQ(shown.status, 1);
        EXPECT_EQ(
            shown.err,
            "papyrodesk-shares-preview: cannot write to standard output: Bad file descriptor\n");
        EXPECT_EQ(slurp(scratch.conf()), global);
    }
}

TEST(Preview, SaysWhyItCannotTell) {
    Scratch scratch;
    fs::create_directories(scratch.dir() / "etc/samba");
    harness::write_file(scratch.conf(), "[global]\n   comment = a " + std::string(5000, '\\'));
    const std::string conf = harness::conf_name;
    const std::string usage = "usage: papyrodesk-shares-preview FILE\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 2, usage},
        {{conf, conf}, 2, usage},
        {{""}, 2, usage},
        // Options are refused, not taken for files to read.
        {{"--help"}, 2, usage},
        {{"-"}, 2, usage},
        {{"etc/samba"},
         1,
         "papyrodesk-shares-preview: cannot read etc/samba: not a regular file\n"},
        {{conf},
         1,
         "papyrodesk-shares-preview: cannot append to " + conf +
             ": its last line is carried on too many times\n"},
        {{std::string(4096, 'a')},
         1,
         "papyrodesk-shares-preview: cannot open " + std::string(4096, 'a') +
             ": File name too long\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const Outcome shown = preview(scratch, c.args);
        EXPECT_EQ(shown.status, c.status);
        EXPECT_EQ(shown.out, "");
        EXPECT_EQ(shown.err, c.err);
    }
}

// A file whose name looks like an option is read when its directory is named
// with it, as every tool that takes options is given one.
TEST(Preview, AFileNamedLikeAnOptionIsGivenWithItsDirectory) {
    Scratch scratch;
    harness::write_file(scratch.dir() / "--help", global);
    const Outcome shown = preview(scratch, {"./--help"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(shown.out, shares());
}

// A name as long as a path may be (PATH_MAX with its NUL) is the kernel's to
// open, and the preview tells what a run would append to that file; one byte
// longer, the preview says it is too long before it copies it anywhere.
TEST(Preview, ANameAsLongAsAPathMayBe) {
    Scratch scratch;
    const std::string name = harness::deep_name("", PATH_MAX - 1);
    ASSERT_TRUE(harness::make_deep_directories(scratch.dir(), name));
    // From the scratch directory the name is within what the kernel takes.
    const int at = open(scratch.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    const int file = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(at);
    ASSERT_GE(file, 0) << std::strerror(errno);
    ASSERT_EQ(write(file, global.data(), global.size()), static_cast<ssize_t>(global.size()));
    close(file);

    const Outcome fits = preview(scratch, {name});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(fits.err, "");
    EXPECT_EQ(fits.out, shares());
    const Outcome longer = preview(scratch, {name + "f"});
    EXPECT_EQ(longer.status, 1);
    EXPECT_EQ(longer.err,
              "papyrodesk-shares-preview: cannot open " + name + "f: File name too long\n");
}

// A run in the middle of its write holds the lock: the preview waits for it
// and tells what follows the file as that run leaves it, not as it found it.
TEST(Preview, WaitsForARunHoldingTheLock) {
    Scratch scratch;
    scratch.put_conf(global.substr(0, global.size() - 1));
    const int writer = open(scratch.conf().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Child child;
    child.program = PREVIEW;
    const pid_t pid = harness::start(scratch, {harness::conf_name}, child, out[1], devnull);
    close(out[1]);
    close(devnull);
    EXPECT_TRUE(harness::still_running_after(pid, 300)) << "the preview did not wait for the lock";
    EXPECT_EQ(write(writer, "\n", 1), 1);
    close(writer);
    EXPECT_EQ(harness::read_all(out[0]), shares());
    EXPECT_EQ(harness::status_of(pid), 0);
}

// The kernel follows 40 links in a row, and no more: behind 39 or 40 the run
// appends and the preview says what it would append, and behind 41 both
// refuse, in the kernel's words.
TEST(Preview, AgreesWithTheRunBehindAsManyLinksAsTheKernelFollows) {
    for (const int links : {39, 40, 41}) {
        SCOPED_TRACE(std::to_string(links) + " links");
        Scratch scratch;
        scratch.put_conf(global);
        const fs::path dir = scratch.conf().parent_path();
        fs::rename(scratch.conf(), dir / "target");
        // smb.conf -> link-1 -> ... -> link-(links - 1) -> target
        for (int i = 0; i < links; ++i) {
            const fs::path from = i == 0 ? scratch.conf() : dir / ("link-" + std::to_string(i));
            fs::create_symlink(i == links - 1 ? "target" : "link-" + std::to_string(i + 1), from);
        }
        const Outcome looked = preview(scratch, {harness::conf_name});
        const Outcome ran = run_tool(scratch);
        if (links <= 40) {
            EXPECT_EQ(looked.status, 0) << looked.err;
            EXPECT_EQ(looked.out, shares());
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_EQ(slurp(dir / "target"), global + shares());
        } else {
            const std::string why = ": Too many levels of symbolic links\n";
            EXPECT_EQ(looked.status, 1);
            EXPECT_EQ(looked.err,
                      "papyrodesk-shares-preview: cannot open " + harness::conf_name + why);
            EXPECT_EQ(ran.status, 1);
            EXPECT_EQ(ran.err, "papyrodesk-shares: cannot open " + harness::conf_name + why);
            EXPECT_EQ(slurp(dir / "target"), global);
        }
    }
}

// Where it cannot read the file or say what it read: one line, status 1,
// and nothing on standard output, which is never taken for bytes to append.
// (Each of its calls failing in turn is fault_test's.)
TEST(Preview, FailsWhereItCannotReadOrWrite) {
    Scratch scratch;
    scratch.put_conf(global);
    const std::string conf = harness::conf_name;

    // Read by someone who may not: a copy of the program that user can reach.
    fs::permissions(scratch.conf(), fs::perms::owner_read | fs::perms::owner_write);
    Child unprivileged;
    unprivileged.unprivileged = true;
    unprivileged.program = (scratch.dir() / "papyrodesk-shares-preview").string();
    fs::copy_file(PREVIEW, unprivileged.program);
    if (geteuid() == 0) {
        const Outcome denied = run_tool(scratch, {conf}, unprivileged);
        EXPECT_EQ(denied.status, 1);
        EXPECT_EQ(denied.out, "");
        EXPECT_EQ(denied.err,
                  "papyrodesk-shares-preview: cannot open " + conf + ": Permission denied\n");
    }

    // Standard output a pipe that nobody reads any more.
    int out[2];
    int err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    close(out[0]);
    Child child;
    child.program = PREVIEW;
    const pid_t pid = harness::start(scratch, {conf}, child, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    EXPECT_EQ(harness::read_all(err[0]),
              "papyrodesk-shares-preview: cannot write to standard output: Broken pipe\n");
    EXPECT_EQ(harness::status_of(pid), 1);
}

}  // namespace
