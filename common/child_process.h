#pragma once
// Starting the document tools (gs, pdfinfo, cp) without a shell, as an
// unprivileged account when we run as root, with a CPU limit and a
// wall-clock deadline.
//
// The backend runs as root for every job, and the document comes from any
// user who may print: the programs that parse it must not run with root's
// rights, must not be reachable through shell syntax in a file name or an
// option, and must not hold the queue for ever on a document that never
// ends.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qvchild {

// The account the tools run as when the backend runs as root.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// The scheduler's default user "lp", or "nobody" where there is none.
// nullopt when neither exists (the tools are then not started as root:
// run() refuses).
std::optional<Identity> unprivileged_identity();

struct Options {
    // Capture standard output (up to output_cap bytes; the rest is read and
    // dropped so the child never blocks on a full pipe, and output_cut says
    // so). Otherwise the child's standard output goes to /dev/null: the
    // backend's own standard output is no place for a tool's text.
    bool capture = false;
    size_t output_cap = 1 << 20;
    // Seconds; 0 takes the configured default (see command_timeout()).
    double deadline_s = 0;
    // When set, the child switches to this identity before exec (only
    // possible as root). unprivileged() fills it when we are root.
    std::optional<Identity> run_as;
};

struct Result {
    bool started = false;   // fork and exec succeeded
    int exit_code = -1;     // valid when exited normally
    int term_signal = 0;    // signal that ended the child
    bool timed_out = false; // killed at the deadline
    std::string output;     // captured standard output
    bool output_cut = false;  // more than output_cap bytes came; the rest was dropped
    std::string error;      // why the child could not be started
    std::string diagnostics;  // what it said on standard error (first 64 KiB)

    bool ok() const { return started && !timed_out && term_signal == 0 && exit_code == 0; }
    // "exit 1", "signal 9", "timed out after 600 s", "not started: …"
    std::string describe() const;
};

// The deadline for one child: QVBACK_COMMAND_TIMEOUT (whole seconds, > 0)
// or 600 s. The administrator sets it with cupsd.conf's SetEnv.
double command_timeout();

// Options that drop to the unprivileged identity when we run as root.
// Inside a user namespace whose root is an ordinary user of the host and
// where that identity does not exist (a test's or a rootless container's
// namespace), there is no root's right to drop and no way to change the
// user: the tools then run as we do.
Options unprivileged(bool capture);

// The account unprivileged() runs the tools as, when that is not our own:
// the owner the job's files must be given to. nullopt when the tools run
// as we do (or are refused).
std::optional<Identity> tool_identity();

// Runs argv[0] (searched in PATH) with argv, standard input from /dev/null.
// Every wait is bounded by the deadline; at the deadline the child's whole
// process group is killed.
Result run(const std::vector<std::string>& argv, const Options& options);

// A command line in the form the preparation logs it (words separated by
// blanks, 'single' and "double" quoted words, backslash escapes inside
// double quotes, one optional "| grep WORD" at the end) as argument
// vectors. nullopt for anything else (other shell syntax is never run).
struct CommandLine {
    std::vector<std::string> argv;
    std::optional<std::string> grep;  // keep only lines holding this text
};
std::optional<CommandLine> parse_command_line(const std::string& text);

// Async-signal-safe: kills the process group of the child running now, if
// any. The SIGTERM handler calls it so a cancelled job leaves no tool behind.
void kill_running_child();

}  // namespace qvchild
