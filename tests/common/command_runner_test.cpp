// The real runner behind the preparation and the paper probe: the logged
// command line is what runs, without a shell; a trailing "| grep WORD" is
// done in process, with grep's status; the whole output is read; a tool
// past its deadline cancels the job's later commands.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/child_process.h"
#include "common/command_runner.h"
#include "output.h"
#include "process.h"

namespace {

ChildStatus exited(int code) { return code << 8; }

// A file name in a directory the tools' account may write to, so that a
// command that did run would leave the file.
std::string marker_path() {
    const std::string dir = qvtest::make_temp_dir("runner");
    if (auto tools = qvchild::tool_identity()) {
        if (chown(dir.c_str(), tools->uid, tools->gid) != 0) ADD_FAILURE() << "chown " << dir;
    }
    return dir + "/ran";
}

TEST(CommandRunner, GrepIsDoneInProcessWithGrepsStatus) {
    const struct {
        const char* command;
        const char* text;
        ChildStatus status;
    } cases[] = {
        {"printf 'Title: a\\nPages:  3\\nPage size: 1 x 2 pts\\n' | grep Pages:", "Pages:  3\n", 0},
        {"printf 'Title: Pages: 9\\nPages:  3' | grep 'Pages:'", "Title: Pages: 9\nPages:  3\n", 0},
        // No line selected: grep's 1.
        {"printf 'Title: a\\n' | grep Pages:", "", exited(1)},
        // The tool's own failure is reported, not grep's.
        {"sh -c 'echo Pages: 5; exit 3' | grep Pages:", "Pages: 5\n", exited(3)},
        {"printf 'a b\\n'", "a b\n", 0},
        {"qv-no-such-tool-here | grep x", "", -1},
    };
    for (const auto& c : cases) {
        qvtest::OutputCapture io;
        const Captured out = qvcmd::capture_command(c.command);
        EXPECT_EQ(out.text, c.text) << c.command;
        EXPECT_EQ(out.status, c.status) << c.command << ": " << child_status_text(out.status);
    }
}

TEST(CommandRunner, LinesThatNeedAShellAreNotRun) {
    const std::string marker = marker_path();
    ASSERT_EQ(qvcmd::run_command("touch " + marker), 0) << "the marker can be made";
    ASSERT_EQ(unlink(marker.c_str()), 0);
    for (const std::string& command : {"touch " + marker + "; true", "true && touch " + marker,
                                       "touch $(echo " + marker + ")", "touch " + marker + " | grep a | grep b"}) {
        qvtest::OutputCapture io;
        EXPECT_EQ(qvcmd::run_command(command), -1) << command;
        EXPECT_EQ(qvcmd::capture_command(command).status, -1) << command;
        EXPECT_TRUE(qvtest::has_line(io.err(), "ALERT: alert qvback [HNV] command not run, it needs a shell: " + command))
            << io.err();
        EXPECT_FALSE(qvtest::file_exists(marker)) << command;
    }
}

TEST(CommandRunner, WholeOutputOrNone) {
    // Far beyond the old 1,023 characters: every line arrives.
    Captured out = qvcmd::capture_command("seq 1 50000 | grep 0");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.text.substr(out.text.size() - 6), "50000\n");
    // Beyond what is kept, the lines that decide may be the dropped ones:
    // the output is not used at all.
    qvtest::OutputCapture io;
    out = qvcmd::capture_command("seq 1 400000 | grep Pages:");
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.status, exited(1));
    EXPECT_TRUE(qvtest::has_line(io.err(),
                                 "ALERT: alert qvback [HNV] command output too long, not used: seq 1 400000 | grep Pages:"))
        << io.err();
}

// Last in this file: after a timeout the process runs no command any more.
TEST(CommandRunner, TimeoutIsRecordedAndStopsLaterCommands) {
    setenv("QVBACK_COMMAND_TIMEOUT", "1", 1);
    EXPECT_FALSE(qvcmd::command_timed_out());
    const std::string marker = marker_path();
    qvtest::OutputCapture io;
    const double start = qvtest::now_s();
    const ChildStatus status = qvcmd::run_command("sleep 30");
    EXPECT_LT(qvtest::now_s() - start, 5.0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child_status_text(status);
    EXPECT_TRUE(qvcmd::command_timed_out());
    EXPECT_EQ(qvcmd::run_command("touch " + marker), -1);
    EXPECT_FALSE(qvtest::file_exists(marker));
    unsetenv("QVBACK_COMMAND_TIMEOUT");
    const std::string err = io.err();
    EXPECT_TRUE(qvtest::has_line(err, "ALERT: alert qvback [HNV] command timed out after 1 s, job cancelled: sleep 30"))
        << err;
    EXPECT_TRUE(qvtest::has_line(err, "ALERT: alert qvback [HNV] command not run, job cancelled: touch " + marker))
        << err;
}

}  // namespace
