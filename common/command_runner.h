#pragma once
// How the backend starts external programs (Ghostscript, pdfinfo, cp).
// Every caller goes through these calls with a Command, so a test or a fuzz
// target can swap in a recorder and drive the preparation and the ticket's
// paper probe without starting any program.
#include <functional>
#include <string>
#include <vector>

#include "common/shell.h"

namespace qvcmd {

// One tool run: the argument vector that runs, and the line the log shows
// for it. Each word carries its own logged form, so the log keeps the
// quoting and spacing it has always had while nothing is ever split or
// interpreted: a word is one argument, whatever its bytes.
class Command {
public:
    // The program, shown as it is.
    explicit Command(const std::string& program);
    // A word shown as it is (fixed option text of ours).
    Command& word(const std::string& text);
    // A word shown quoted for a shell where it needs it (paths, values).
    Command& quoted(const std::string& text);
    // A word with a logged form of its own ("-c" procedure in double quotes).
    Command& shown_as(const std::string& text, const std::string& shown);
    // One more blank in the logged line, where it has always had two.
    Command& blank();
    // Keep only the output lines holding `text`; the log shows
    // " | grep " and the quoted text.
    Command& keep_lines_with(const std::string& text);
    // Text shown after everything else (a trailing blank).
    Command& trailer(const std::string& shown);

    const std::vector<std::string>& argv() const { return argv_; }
    // Empty: the whole output.
    const std::string& filter() const { return filter_; }
    // The line as the log shows it.
    const std::string& text() const { return text_; }

private:
    std::vector<std::string> argv_;
    std::string filter_;
    std::string text_;
};

// Runs a command and waits for it; returns the child's status.
using RunFn = std::function<ChildStatus(const Command& command)>;
// Runs a command and returns the whole of what it printed on standard
// output, and how it ended.
using CaptureFn = std::function<Captured(const Command& command)>;

// Replaces the runners; an empty function restores the real one.
void set_command_runner(RunFn run, CaptureFn capture);

ChildStatus run_command(const Command& command);
Captured capture_command(const Command& command);

// The real runners, for a replacement that wraps them (a timing recorder).
// The argument vector runs without a shell, as the unprivileged account
// when we are root, with the limits of qvchild; a filter keeps the output
// lines holding its text and fails like grep when there is none. Every
// tool draws on the time budget of the job this thread works for; once it
// is spent the job is cancelled: the tool running then is killed and later
// commands are not run.
ChildStatus run_tool(const Command& command);
Captured capture_tool(const Command& command);

// The job this thread works for starts: all the tools it runs from now on
// share one time budget of `seconds` (by default QVBACK_COMMAND_TIMEOUT or
// 600 s). A thread that never starts one (the backend, whose process is
// one job) gets the default budget at its first tool.
void start_job_budget();
void start_job_budget(double seconds);
// Seconds of the current job's budget not yet spent by its tools.
double job_budget_left();
// True once the current job's tools ran out of their budget: the job must
// then end as cancelled, before anything reaches the printer.
bool command_timed_out();

}  // namespace qvcmd
