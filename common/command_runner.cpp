#include "common/command_runner.h"

#include <csignal>

#include <utility>

#include "common/child_process.h"
#include "common/log.h"

namespace qvcmd {
namespace {

RunFn& runner() {
    static RunFn fn;
    return fn;
}

CaptureFn& capturer() {
    static CaptureFn fn;
    return fn;
}

// Per thread: the printer application prepares several jobs at once, each
// on a thread of its own; the backend has only one.
thread_local bool g_timed_out = false;

const char kTag[] = "ALERT: alert qvback [HNV] ";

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

Captured run_parsed(const std::string& command, bool capture) {
    if (g_timed_out) {
        qvlog::err(std::string(kTag) + "command not run, job cancelled: " + command);
        return Captured("", -1);
    }
    const auto line = qvchild::parse_command_line(command);
    if (!line) {
        qvlog::err(std::string(kTag) + "command not run, it needs a shell: " + command);
        return Captured("", -1);
    }
    // Only a filtered capture needs the output; a plain run's goes nowhere.
    const qvchild::Result r = qvchild::run(line->argv, qvchild::unprivileged(capture || line->grep));
    if (!r.started) {
        qvlog::err(std::string(kTag) + "command not started (" + r.error + "): " + command);
        return Captured("", -1);
    }
    // The CPU limit equals the deadline and CPU time never exceeds the time
    // a child ran: a child the limit stopped ran past its deadline as well.
    if (r.timed_out || r.term_signal == SIGXCPU) {
        g_timed_out = true;
        qvlog::err(std::string(kTag) + "command timed out after " +
                   std::to_string(static_cast<long>(qvchild::command_timeout())) + " s, job cancelled: " + command);
        return Captured("", SIGKILL);
    }
    if (r.term_signal) return Captured("", r.term_signal);
    if (r.output_cut) {
        // The lines that decide may be in the part that was dropped.
        qvlog::err(std::string(kTag) + "command output too long, not used: " + command);
        return Captured("", exited(1));
    }
    if (r.exit_code != 0) return Captured(line->grep ? lines_with(r.output, *line->grep) : r.output, exited(r.exit_code));
    if (!line->grep) return Captured(r.output, 0);
    std::string kept = lines_with(r.output, *line->grep);
    // grep's own status: 1 when no line was selected.
    const ChildStatus status = kept.empty() ? exited(1) : 0;
    return Captured(std::move(kept), status);
}

}  // namespace

void set_command_runner(RunFn run, CaptureFn capture) {
    runner() = std::move(run);
    capturer() = std::move(capture);
}

ChildStatus run_tool(const std::string& command) { return run_parsed(command, false).status; }

Captured capture_tool(const std::string& command) { return run_parsed(command, true); }

bool command_timed_out() { return g_timed_out; }

void clear_command_timeout() { g_timed_out = false; }

ChildStatus run_command(const std::string& command) {
    if (runner()) return runner()(command);
    return run_tool(command);
}

Captured capture_command(const std::string& command) {
    if (capturer()) return capturer()(command);
    return capture_tool(command);
}

}  // namespace qvcmd
