#include "common/command_runner.h"

#include <time.h>

#include <algorithm>
#include <csignal>
#include <utility>

#include "common/child_process.h"
#include "common/log.h"
#include "common/messages.h"

namespace qvcmd {

Command::Command(const std::string& program) : argv_{program}, text_(program) {}

Command& Command::word(const std::string& text) { return shown_as(text, text); }

Command& Command::quoted(const std::string& text) { return shown_as(text, shell_quote(text)); }

Command& Command::shown_as(const std::string& text, const std::string& shown) {
    argv_.push_back(text);
    text_ += " " + shown;
    return *this;
}

Command& Command::blank() {
    text_ += " ";
    return *this;
}

Command& Command::keep_lines_with(const std::string& text) {
    filter_ = text;
    text_ += " | grep " + shell_quote(text);
    return *this;
}

Command& Command::trailer(const std::string& shown) {
    text_ += shown;
    return *this;
}

namespace {

RunFn& runner() {
    static RunFn fn;
    return fn;
}

CaptureFn& capturer() {
    static CaptureFn fn;
    return fn;
}

// The budget of the job this thread works for: the printer application
// prepares several jobs at once, each on a thread of its own; the backend
// has only one.
struct Budget {
    bool started = false;
    double total = 0;
    double used = 0;
    bool spent = false;
};
thread_local Budget g_budget;

Budget& current_budget() {
    if (!g_budget.started) start_job_budget();
    return g_budget;
}

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The lines of `text` that hold `word`, each with its line end.
std::string lines_with(const std::string& text, const std::string& word) {
    std::string kept;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        const std::string line = text.substr(pos, end - pos);
        if (line.find(word) != std::string::npos) kept += line + "\n";
        pos = end + 1;
    }
    return kept;
}

ChildStatus exited(int code) { return (code & 0xff) << 8; }

Captured run_real(const Command& command, bool capture) {
    Budget& budget = current_budget();
    const double left = budget.total - budget.used;
    if (budget.spent || left <= 0) {
        budget.spent = true;
        qvlog::err(std::string(qvcommon::text(qvcommon::Msg::CommandNotRun)) + command.text());
        return Captured("", -1);
    }
    const bool filtered = !command.filter().empty();
    // Only a filtered capture needs the output; a plain run's goes nowhere.
    qvchild::Options options = qvchild::unprivileged(capture || filtered);
    options.deadline_s = left;
    const double began = now_s();
    const qvchild::Result r = qvchild::run(command.argv(), options);
    budget.used += now_s() - began;
    if (!r.started && !r.timed_out) {
        qvlog::err(qvcommon::text(qvcommon::Msg::CommandNotStarted) + r.error + "): " + command.text());
        return Captured("", -1);
    }
    // The CPU limit equals the time left and CPU time never exceeds the
    // time a child ran: a child the limit stopped ran out of the budget
    // as well.
    if (r.timed_out || r.term_signal == SIGXCPU) {
        budget.spent = true;
        qvlog::err(qvcommon::text(qvcommon::Msg::CommandTimedOut) + std::to_string(static_cast<long>(budget.total)) +
                   qvcommon::text(qvcommon::Msg::CommandTimedOutCancelled) + command.text());
        return Captured("", SIGKILL);
    }
    if (r.term_signal) return Captured("", r.term_signal);
    if (r.output_cut) {
        // The lines that decide may be in the part that was dropped.
        qvlog::err(std::string(qvcommon::text(qvcommon::Msg::CommandOutputTooLong)) + command.text());
        return Captured("", exited(1));
    }
    if (r.exit_code != 0)
        return Captured(filtered ? lines_with(r.output, command.filter()) : r.output, exited(r.exit_code));
    if (!filtered) return Captured(r.output, 0);
    std::string kept = lines_with(r.output, command.filter());
    // grep's own status: 1 when no line was selected.
    const ChildStatus status = kept.empty() ? exited(1) : 0;
    return Captured(std::move(kept), status);
}

}  // namespace

void set_command_runner(RunFn run, CaptureFn capture) {
    runner() = std::move(run);
    capturer() = std::move(capture);
}

ChildStatus run_tool(const Command& command) { return run_real(command, false).status; }

Captured capture_tool(const Command& command) { return run_real(command, true); }

void start_job_budget() { start_job_budget(qvchild::command_timeout()); }

void start_job_budget(double seconds) { g_budget = Budget{true, seconds, 0, false}; }

double job_budget_left() {
    const Budget& budget = current_budget();
    return budget.spent ? 0 : std::max(0.0, budget.total - budget.used);
}

bool command_timed_out() { return g_budget.started && g_budget.spent; }

ChildStatus run_command(const Command& command) {
    if (runner()) return runner()(command);
    return run_tool(command);
}

Captured capture_command(const Command& command) {
    if (capturer()) return capturer()(command);
    return capture_tool(command);
}

}  // namespace qvcmd
