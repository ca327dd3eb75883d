// The document tools' runner: argument vectors from the logged command
// text, exit status and output surfaced, every wait bounded, never root.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "process.h"

namespace {

using Words = std::vector<std::string>;

struct ParseCase {
    const char* text;
    bool ok;
    Words argv;
    const char* grep;
};

TEST(CommandLine, ParsesTheFormsThePreparationLogs) {
    const ParseCase cases[] = {
        {"pdfinfo /tmp/qvback/7/7 | grep Pages:", true, {"pdfinfo", "/tmp/qvback/7/7"}, "Pages:"},
        {"pdfinfo '/tmp/a b/7' | grep 'Page size:'", true, {"pdfinfo", "/tmp/a b/7"}, "Page size:"},
        {"gs -q -sDEVICE=pdfwrite -dCompatibilityLevel=\"1.6\" -o /d/71 -c \"<</BeginPage{0.5 0.5 scale 297.5 "
         "421.0 translate}>> setpagedevice\" -f /d/7",
         true,
         {"gs", "-q", "-sDEVICE=pdfwrite", "-dCompatibilityLevel=1.6", "-o", "/d/71", "-c",
          "<</BeginPage{0.5 0.5 scale 297.5 421.0 translate}>> setpagedevice", "-f", "/d/7"},
         nullptr},
        // shell_quote's form of a path with a quote and shell syntax in it
        {"cp '/home/u/it'\\''s $(id);x.pdf' /tmp/qvback/9/9", true, {"cp", "/home/u/it's $(id);x.pdf", "/tmp/qvback/9/9"}, nullptr},
        {"gs  -dSAFER  -o   /a%%d", true, {"gs", "-dSAFER", "-o", "/a%%d"}, nullptr},
        {"\"a\\\"b\" c\\ d", true, {"a\"b", "c d"}, nullptr},
        // Anything that would need a shell is refused, never run.
        {"gs -o x; id", false, {}, nullptr},
        {"gs $(id)", false, {}, nullptr},
        {"gs `id`", false, {}, nullptr},
        {"gs \"$(id)\"", false, {}, nullptr},
        {"gs > /etc/passwd", false, {}, nullptr},
        {"gs 'open", false, {}, nullptr},
        {"gs \"open", false, {}, nullptr},
        {"pdfinfo x | sh", false, {}, nullptr},
        {"pdfinfo x | grep a | grep b", false, {}, nullptr},
        {"| grep x", false, {}, nullptr},
        {"gs x\nid", false, {}, nullptr},
        {"gs *.pdf", false, {}, nullptr},
        {"   ", false, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto line = qvchild::parse_command_line(c.text);
        ASSERT_EQ(line.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(line->argv, c.argv);
        EXPECT_EQ(line->grep.has_value(), c.grep != nullptr);
        if (c.grep) {
            EXPECT_EQ(*line->grep, c.grep);
        }
    }
}

qvchild::Options capture(double deadline = 20) {
    qvchild::Options o;
    o.capture = true;
    o.deadline_s = deadline;
    return o;
}

TEST(ChildProcess, ReportsExitStatusSignalAndStartFailure) {
    auto ok = qvchild::run({"sh", "-c", "exit 0"}, capture());
    EXPECT_TRUE(ok.ok()) << ok.describe();

    auto failed = qvchild::run({"sh", "-c", "echo broken >&2; exit 3"}, capture());
    EXPECT_TRUE(failed.started);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.exit_code, 3);
    EXPECT_EQ(failed.describe(), "exit 3");
    EXPECT_EQ(failed.diagnostics, "broken\n");

    auto killed = qvchild::run({"sh", "-c", "kill -SEGV $$"}, capture());
    EXPECT_EQ(killed.term_signal, SIGSEGV);
    EXPECT_FALSE(killed.ok());

    auto missing = qvchild::run({"qv-no-such-tool-here"}, capture());
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.describe().find("not started"), std::string::npos);
}

TEST(ChildProcess, ReadsTheWholeOutputAndDropsBeyondItsCap) {
    // Far more than a pipe holds and than the old 1023-character buffer.
    auto r = qvchild::run({"seq", "1", "100000"}, capture());
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.output.size(), 588895u);
    EXPECT_EQ(r.output.substr(r.output.size() - 7), "100000\n");

    auto o = capture();
    o.output_cap = 10;
    auto capped = qvchild::run({"seq", "1", "100000"}, o);
    EXPECT_TRUE(capped.ok()) << "a child must never block on a full pipe: " << capped.describe();
    EXPECT_EQ(capped.output, "1\n2\n3\n4\n5\n");
}

TEST(ChildProcess, KillsAChildAtItsDeadline) {
    double start = qvtest::now_s();
    auto r = qvchild::run({"sleep", "30"}, capture(0.5));
    double took = qvtest::now_s() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(took, 5.0);

    // A grandchild that keeps the pipes open does not hold us either.
    start = qvtest::now_s();
    auto bg = qvchild::run({"sh", "-c", "sleep 30 & echo started"}, capture(3));
    took = qvtest::now_s() - start;
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(bg.output, "started\n");
}

TEST(ChildProcess, DeadlineFromTheEnvironment) {
    const struct {
        const char* value;
        double seconds;
    } cases[] = {{nullptr, 600}, {"", 600}, {"5", 5}, {"0", 600}, {"-3", 600}, {"12x", 600}, {"99999999999", 600}};
    for (const auto& c : cases) {
        if (c.value) {
            setenv("QVBACK_COMMAND_TIMEOUT", c.value, 1);
        } else {
            unsetenv("QVBACK_COMMAND_TIMEOUT");
        }
        EXPECT_EQ(qvchild::command_timeout(), c.seconds) << (c.value ? c.value : "(unset)");
    }
    setenv("QVBACK_COMMAND_TIMEOUT", "1", 1);
    double start = qvtest::now_s();
    auto r = qvchild::run({"sleep", "30"}, qvchild::Options{});
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(qvtest::now_s() - start, 5.0);
    unsetenv("QVBACK_COMMAND_TIMEOUT");
}

TEST(ChildProcess, ToolsNeverRunAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the drop only happens as root";
    auto id = qvchild::unprivileged_identity();
    ASSERT_TRUE(id.has_value());
    EXPECT_NE(id->uid, 0u);

    auto r = qvchild::run({"sh", "-c", "id -u; id -g; id -G; umask"}, qvchild::unprivileged(true));
    ASSERT_TRUE(r.ok()) << r.describe() << r.diagnostics;
    std::string expect = std::to_string(id->uid) + "\n" + std::to_string(id->gid) + "\n" +
                         std::to_string(id->gid) + "\n0077\n";
    EXPECT_EQ(r.output, expect) << "supplementary groups are dropped, files are private";

    qvchild::Options as_root;
    as_root.run_as = qvchild::Identity{0, 0, "root"};
    auto refused = qvchild::run({"true"}, as_root);
    EXPECT_FALSE(refused.started);
}

TEST(ChildProcess, StandardErrorReachesTheLogOnlyAsDebugLines) {
    // What a tool prints on standard error ends up in the scheduler's
    // channel: it must come out behind our own prefix, one line each.
    std::string dir = qvtest::make_temp_dir("child");
    std::string log = dir + "/err";
    int saved = dup(2);
    FILE* f = fopen(log.c_str(), "w");
    ASSERT_NE(f, nullptr);
    dup2(fileno(f), 2);
    auto r = qvchild::run({"sh", "-c", "printf 'STATE: +media-jam\\nPPD: x\\rATTR: y' >&2"}, capture());
    dup2(saved, 2);
    close(saved);
    fclose(f);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(qvtest::read_file(log), "DEBUG: sh: STATE: +media-jam\nDEBUG: sh: PPD: x?ATTR: y\n");
}

}  // namespace
