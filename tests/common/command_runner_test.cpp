// The real runner behind the preparation and the paper probe: a Command's
// argument vector runs without a shell, and its logged text, given to a
// shell, would run the very same words; a filter is done in process, with
// grep's status; the whole output is read; all tools of one job share one
// time budget, and once it is spent the job's later commands do not run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/command_runner.h"
#include "output.h"
#include "process.h"

namespace {

using qvcmd::Command;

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

TEST(CommandRunner, FilterIsDoneInProcessWithGrepsStatus) {
    const struct {
        Command command;
        const char* text;
        ChildStatus status;
    } cases[] = {
        {Command("printf").quoted("Title: a\\nPages:  3\\nPage size: 1 x 2 pts\\n").keep_lines_with("Pages:"),
         "Pages:  3\n", 0},
        {Command("printf").quoted("Title: Pages: 9\\nPages:  3").keep_lines_with("Pages:"),
         "Title: Pages: 9\nPages:  3\n", 0},
        // No line selected: grep's 1.
        {Command("printf").quoted("Title: a\\n").keep_lines_with("Pages:"), "", exited(1)},
        // The tool's own failure is reported, not grep's.
        {Command("sh").word("-c").quoted("echo Pages: 5; exit 3").keep_lines_with("Pages:"), "Pages: 5\n",
         exited(3)},
        {Command("printf").quoted("a b\\n"), "a b\n", 0},
        {Command("qv-no-such-tool-here").keep_lines_with("x"), "", -1},
    };
    for (const auto& c : cases) {
        qvtest::OutputCapture io;
        const Captured out = qvcmd::capture_command(c.command);
        EXPECT_EQ(out.text, c.text) << c.command.text();
        EXPECT_EQ(out.status, c.status) << c.command.text() << ": " << child_status_text(out.status);
    }
}

// Every word is one argument, whatever its bytes; and the logged line is
// a faithful picture of it: a shell given the line would run the very
// same words (the shell here is the test's, never the runner's).
TEST(CommandRunner, WordsAreArgumentsAndTheLogShowsThemFaithfully) {
    const std::string marker = marker_path();
    const std::vector<std::string> words = {
        "plain", "two words", "it's", "$(touch " + marker + ")", "`touch " + marker + "`", "a;touch " + marker,
        "x|grep y", "100%", "\"quoted\"", "back\\slash", "*", "",
    };
    Command command("printf");
    command.quoted("%s\\n");
    for (const auto& w : words) command.quoted(w);
    std::string expected;
    for (const auto& w : words) expected += w + "\n";

    const Captured out = qvcmd::capture_command(command);
    EXPECT_EQ(out.status, 0) << child_status_text(out.status);
    EXPECT_EQ(out.text, expected);
    EXPECT_FALSE(qvtest::file_exists(marker));

    EXPECT_EQ(command.argv().size(), words.size() + 2);
    std::string through_shell;
    FILE* shell = popen(command.text().c_str(), "r");
    ASSERT_NE(shell, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, shell)) > 0;) through_shell.append(buf, n);
    pclose(shell);
    EXPECT_EQ(through_shell, expected) << command.text();
    EXPECT_FALSE(qvtest::file_exists(marker));
}

TEST(CommandRunner, WholeOutputOrNone) {
    // Far beyond the old 1,023 characters: every line arrives.
    Captured out = qvcmd::capture_command(Command("seq").word("1").word("50000").keep_lines_with("0"));
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.text.substr(out.text.size() - 6), "50000\n");
    // Beyond what is kept, the lines that decide may be the dropped ones:
    // the output is not used at all.
    qvtest::OutputCapture io;
    out = qvcmd::capture_command(Command("seq").word("1").word("400000").keep_lines_with("Pages:"));
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.status, exited(1));
    EXPECT_TRUE(qvtest::has_line(io.err(),
                                 "ALERT: alert qvback [HNV] command output too long, not used: seq 1 400000 | grep Pages:"))
        << io.err();
}

TEST(CommandRunner, TimeoutIsRecordedAndStopsLaterCommands) {
    setenv("QVBACK_COMMAND_TIMEOUT", "1", 1);
    qvcmd::start_job_budget();
    unsetenv("QVBACK_COMMAND_TIMEOUT");
    EXPECT_FALSE(qvcmd::command_timed_out());
    const std::string marker = marker_path();
    qvtest::OutputCapture io;
    const double start = qvtest::now_s();
    const ChildStatus status = qvcmd::run_command(Command("sleep").word("30"));
    EXPECT_LT(qvtest::now_s() - start, 5.0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child_status_text(status);
    EXPECT_TRUE(qvcmd::command_timed_out());
    EXPECT_EQ(qvcmd::run_command(Command("touch").quoted(marker)), -1);
    EXPECT_FALSE(qvtest::file_exists(marker));
    const std::string err = io.err();
    EXPECT_TRUE(qvtest::has_line(err, "ALERT: alert qvback [HNV] command timed out after 1 s, job cancelled: sleep 30"))
        << err;
    EXPECT_TRUE(qvtest::has_line(err, "ALERT: alert qvback [HNV] command not run, job cancelled: touch " + marker))
        << err;
    // The next job starts with its whole budget.
    qvcmd::start_job_budget();
    EXPECT_FALSE(qvcmd::command_timed_out());
    EXPECT_EQ(qvcmd::run_command(Command("true")), 0);
}

// Many short runs cannot add up past the job's budget: the run that
// reaches it is killed there and none starts after it.
TEST(CommandRunner, AllToolsOfAJobShareOneBudget) {
    qvcmd::start_job_budget(2);
    qvtest::OutputCapture io;
    const double start = qvtest::now_s();
    int ran = 0;
    for (int i = 0; i < 10; ++i) {
        if (qvcmd::run_command(Command("sleep").word("0.6")) == 0) ++ran;
    }
    const double took = qvtest::now_s() - start;
    EXPECT_TRUE(qvcmd::command_timed_out());
    EXPECT_GE(ran, 2);
    EXPECT_LE(ran, 3);
    EXPECT_LT(took, 3.0);
    EXPECT_GE(took, 1.9);
    EXPECT_EQ(qvcmd::job_budget_left(), 0);
    const std::string err = io.err();
    EXPECT_TRUE(qvtest::has_line(err, "ALERT: alert qvback [HNV] command timed out after 2 s, job cancelled: sleep 0.6"))
        << err;
    EXPECT_TRUE(qvtest::has_line(err, "ALERT: alert qvback [HNV] command not run, job cancelled: sleep 0.6")) << err;

    // Each thread works for a job of its own: another job's spent budget
    // is not this one's.
    bool other_ok = false, other_spent = true;
    std::thread other([&] {
        qvcmd::start_job_budget(5);
        other_ok = qvcmd::run_command(Command("true")) == 0;
        other_spent = qvcmd::command_timed_out();
    });
    other.join();
    EXPECT_TRUE(other_ok);
    EXPECT_FALSE(other_spent);
    EXPECT_TRUE(qvcmd::command_timed_out());
    qvcmd::start_job_budget();
}

}  // namespace
