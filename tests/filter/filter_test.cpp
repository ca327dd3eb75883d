// pstoqvp as the scheduler runs it: queue name as argv[0], five filter
// arguments and an optional file; the document must come out unchanged.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "output.h"
#include "process.h"

namespace {

using qvtest::ProcResult;
using qvtest::ProcSpec;

// Builds the run as the scheduler would: the filter binary with "queue" as argv[0], so each given
// argument lands at argv[1] onward in order.
ProcSpec filter(std::vector<std::string> args) {
    ProcSpec spec;
    spec.exe = PSTOQVP_PATH;
    spec.argv = {"queue"};
    for (auto& a : args) spec.argv.push_back(a);
    return spec;
}

// Deterministic bytes that include NULs and every high value. For example, i = 0 gives a leading
// NUL, and i = 7 gives (917 + 1) & 0xFF = 150. The i / 7 term keeps the pattern from repeating
// every 256 bytes.
std::string binary_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

TEST(Filter, CopiesStandardInputUnchanged) {
    // Covers empty input, a single byte, one byte either side of 102,400, and a size several times
    // past it.
    for (size_t size : {size_t{0}, size_t{1}, size_t{102399}, size_t{102400}, size_t{102401}, size_t{350000}}) {
        ProcSpec spec = filter({"1", "u", "t", "1", ""});
        spec.stdin_data = binary_bytes(size);
        ProcResult r = qvtest::run(spec);
        EXPECT_TRUE(r.exited(0)) << size;
        EXPECT_EQ(r.out, *spec.stdin_data) << size;
        // The begin and end lines must sit back to back, so copying even 350,000 bytes logs
        // nothing between them.
        EXPECT_NE(r.err.find("ALERT: alert pstoqvp [cin] begin: \nALERT: alert pstoqvp [cin] end: \n"),
                  std::string::npos);
    }
}

TEST(Filter, CopiesANamedFileUnchanged) {
    std::string dir = qvtest::make_temp_dir("filter");
    for (size_t size : {size_t{0}, size_t{5}, size_t{300000}}) {
        std::string path = dir + "/doc" + std::to_string(size);
        ASSERT_TRUE(qvtest::write_file(path, binary_bytes(size)));
        // The path is the sixth argument. Stdin carries decoy text, so matching output proves the
        // named file was read and stdin was ignored.
        ProcSpec spec = filter({"1", "u", "t", "1", "", path});
        spec.stdin_data = "stdin is not the document";
        ProcResult r = qvtest::run(spec);
        EXPECT_TRUE(r.exited(0));
        EXPECT_EQ(r.out, binary_bytes(size)) << size;
    }
}

TEST(Filter, ArgumentLinesAndCounts) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        bool copies;
    };
    const Case cases[] = {
        {{"1", "u", "t", "1"}, 0, false},                       // 5 arguments
        {{"1", "u", "t", "1", "", "/nonexistent", "x"}, 0, false},  // 8 arguments
        {{"1", "u", "t", "1", "", "/nonexistent/doc.pdf"}, 1, false},
        {{"1", "u", "t", "1", ""}, 0, true},
    };
    for (const auto& c : cases) {
        ProcSpec spec = filter(c.args);
        spec.stdin_data = "data";
        ProcResult r = qvtest::run(spec);
        // Four arguments and seven arguments both exit 0 without copying. A named file that cannot
        // be opened exits 1. Only the five-argument run copies stdin.
        EXPECT_TRUE(r.exited(c.exit_code)) << c.args.size() + 1;
        EXPECT_EQ(r.out, c.copies ? "data" : "");
        auto lines = qvtest::split_lines(r.err);
        // Every run, even a rejected one, logs a start line, an argv[0] line and one line per
        // argument before anything else.
        ASSERT_GE(lines.size(), c.args.size() + 2);
        EXPECT_EQ(lines[0], "ALERT: alert rurera [HNV] Start ! ");
        EXPECT_EQ(lines[1], "ALERT: alert rurera [HNV] argv[0]queue");
        // Argument i is logged as argv[i+1], with its text appended straight after the bracket.
        for (size_t i = 0; i < c.args.size(); ++i)
            EXPECT_EQ(lines[i + 2], "ALERT: alert rurera [HNV] argv[" + std::to_string(i + 1) + "]" + c.args[i]);
    }
}

// A document larger than 2 GiB streams through a small, fixed amount of
// memory: the address space limit would stop a filter that reads it whole.
TEST(Filter, StreamsFilesOfMoreThanTwoGigabytes) {
    std::string dir = qvtest::make_temp_dir("big");
    std::string path = dir + "/sparse.pdf";
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 5 << 29 is 2,684,354,560 bytes. Seeking to four bytes short and writing "tail" gives a
        // sparse file of exactly that length.
        ASSERT_EQ(fseeko(f, (off_t{5} << 29) - 4, SEEK_SET), 0);  // 2.5 GiB
        ASSERT_EQ(fwrite("tail", 1, 4, f), 4u);
        fclose(f);
    }
    std::string out = dir + "/out";
    ProcSpec spec;
    spec.exe = "/bin/sh";
    // Limit the filter's address space to 256 MiB and count what it writes.
    spec.argv = {"sh", "-c",
                 "ulimit -v 262144; \"$0\" 1 u t 1 '' \"$1\" | { wc -c; } > \"$2\"; exit 0",
                 PSTOQVP_PATH, path, out};
    // In the script, $0 is the filter, $1 the document and $2 the count file. "exit 0" makes the
    // shell succeed whatever the filter does, so the byte count alone decides. The long timeout
    // allows 2.5 GiB to pass through the pipe.
    spec.timeout_s = 240;
    ProcResult r = qvtest::run(spec);
    ASSERT_TRUE(r.exited(0)) << r.err;
    // The wc count must equal the file size exactly, which a filter that failed under the 256 MiB
    // limit could not produce.
    EXPECT_EQ(std::stoll(qvtest::read_file(out)), (5LL << 29));
}

TEST(Filter, ClosedOutputIsAFailureNotACrash) {
    ProcSpec spec;
    spec.exe = "/bin/sh";
    // head takes one byte and exits, closing the pipe while the filter still reads endless
    // /dev/zero. Its status goes to stderr as rc=.
    spec.argv = {"sh", "-c",
                 "(\"$0\" 1 u t 1 '' </dev/zero; echo \"rc=$?\" >&2) | head -c 1 >/dev/null",
                 PSTOQVP_PATH};
    spec.timeout_s = 30;
    ProcResult r = qvtest::run(spec);
    EXPECT_FALSE(r.timed_out);
    // Exit 1 is required. A filter killed by SIGPIPE would show rc=141, and one that loops forever
    // would hit the timeout.
    EXPECT_NE(r.err.find("rc=1"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// The title, the options and the file name come from the user and are
// written back on standard error, which the scheduler reads in pieces of at
// most 2,047 bytes and acts on line by line. Whatever they hold, no text of
// theirs starts a line: control characters show as '?', and lines are cut
// at 1,024 bytes with a mark, never wrapped.
TEST(Filter, ArgumentsStartNoLineOfTheirOwn) {
    const std::string arg5_prefix = "ALERT: alert rurera [HNV] argv[5]";
    const std::string arg3_prefix = "ALERT: alert rurera [HNV] argv[3]";
    std::string controls;
    // Covers every control byte from 1 to 31 plus DEL. NUL is left out because it cannot travel
    // inside an argv string.
    for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
    controls += '\x7f';
    std::string cjk;
    while (cjk.size() < 1100) cjk += "标题";
    struct Case {
        const char* name;
        std::string title;
        std::string options;
    } cases[] = {
        {"line break", "report\nSTATE: +paused\n.pdf", "a=1\nPPD: DefaultQVSF=400"},
        {"control characters", "t" + controls + "ATTR: x=y", "o" + controls + "STATE: +paused"},
        {"keyword at 1,024", std::string(1024 - arg3_prefix.size(), 't') + "STATE: +paused",
         std::string(1024 - arg5_prefix.size(), 'o') + "PPD: DefaultQVSF=400"},
        {"keyword at 1,023 and 1,025", std::string(1023 - arg3_prefix.size(), 't') + "STATE: +paused",
         std::string(1025 - arg5_prefix.size(), 'o') + "PPD: DefaultQVSF=400"},
        {"keyword at 2,047", std::string(2047 - arg3_prefix.size(), 't') + "STATE: +paused",
         std::string(2047 - arg5_prefix.size(), 'o') + "PPD: DefaultQVSF=400"},
        {"characters across the cut", cjk + "STATE: +paused", cjk + "PPD: DefaultQVSF=400"},
    };
    for (const auto& c : cases) {
        ProcSpec spec = filter({"1", "u", c.title, "1", c.options});
        spec.stdin_data = "%PDF-1.4 document";
        ProcResult r = qvtest::run(spec);
        EXPECT_TRUE(r.exited(0)) << c.name;
        EXPECT_EQ(r.out, "%PDF-1.4 document") << c.name;
        auto lines = qvtest::split_lines(r.err);
        // Nine lines: the start line, argv[0] through argv[5], then the begin and end lines. Any
        // extra line means an argument's text started one.
        EXPECT_EQ(lines.size(), 1u + 6u + 2u) << c.name << "\n" << r.err;
        for (const auto& line : lines) {
            // Every line must open with "ALERT: ", and none may exceed 1,024 bytes or carry a
            // control byte.
            EXPECT_EQ(line.rfind("ALERT: ", 0), 0u) << c.name << ": " << line.substr(0, 60);
            EXPECT_LE(line.size(), 1024u) << c.name;
            for (unsigned char ch : line) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << c.name << ": " << int(ch);
        }
        for (const auto& [prefix, text] : {std::pair(arg3_prefix, c.title), std::pair(arg5_prefix, c.options)}) {
            auto logged = qvtest::lines_with(r.err, prefix);
            ASSERT_EQ(logged.size(), 1u) << c.name;
            // Here the fill puts the keyword at or past byte 1,023 of the logged line. A too-long
            // line must end in the five-byte "[...]" mark and be at least 1,017 bytes, so the cut
            // may land up to two bytes early.
            if (prefix.size() + text.size() > 1024) {
                EXPECT_GE(logged[0].size(), 1024u - 5 - 2) << c.name;
                EXPECT_EQ(logged[0].substr(logged[0].size() - 5), "[...]") << c.name;
                // None of the fill texts contains ':', so a colon after the prefix would mean part
                // of a keyword survived the cut.
                EXPECT_EQ(logged[0].find(':', prefix.size()), std::string::npos) << c.name;
            } else {
                // A line that fits is logged whole, each control byte shown as '?'. For example,
                // "report\nSTATE: +paused\n.pdf" becomes "report?STATE: +paused?.pdf".
                std::string shown = text;
                for (char& ch : shown)
                    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
                EXPECT_EQ(logged[0], prefix + shown) << c.name;
            }
        }
    }
}

}  // namespace
