#pragma once
// Starting the document tools (gs, pdfinfo, cp) without a shell, as an
// unprivileged account when we run as root, with CPU, address-space and
// file-size limits, standard descriptors only, and a wall-clock deadline.
//
// The backend runs as root for every job, and the document comes from any
// user who may print: the programs that parse it must not run with root's
// rights, must not be reachable through shell syntax in a file name or an
// option, must not see descriptors that are not theirs (the scheduler's
// back-channel, another job's socket), and must not hold the queue for
// ever on a document that never ends.
//
// The printer application starts tools from several job threads at once,
// while its other threads allocate: between fork and exec the child only
// makes system calls on memory prepared before the fork, so a lock another
// thread held at fork time (the allocator's, stdio's) can never stop it.
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace qvchild {

// The account the tools run as when the backend runs as root.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// The scheduler's default user "lp", or "nobody" where there is none.
// nullopt when neither exists (the tools are then not started as root:
// start() refuses).
std::optional<Identity> unprivileged_identity();

// Address space of one tool: 4 GiB. Ghostscript rasterising an A3 page at
// 600 dpi in colour needs about 210 MB of band buffer and maps some 100 MB
// of libraries and fonts; pdfinfo and cp stream their files. Real documents
// stay far below (a 1 GiB scanned job peaks under 200 MB); a document built
// to make a tool allocate without end is stopped here instead of taking the
// host's memory.
constexpr rlim_t kAddressSpaceLimit = rlim_t{4} << 30;
// Largest file one tool may write: 4 GiB, twice the largest document one
// printer frame can carry (2 GiB). An intermediate file may exceed what is
// finally sent (a page selection cut from it), but a tool that writes past
// this is filling the disk, not preparing a printable document.
constexpr rlim_t kFileSizeLimit = rlim_t{4} << 30;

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
    double seconds = 0;     // wall time from start to reap

    bool ok() const { return started && !timed_out && term_signal == 0 && exit_code == 0; }
    // "exit 1", "signal 9", "timed out", "not started: …"
    std::string describe() const;
};

// The time all tools of one job may take together: QVBACK_COMMAND_TIMEOUT
// (whole seconds, > 0) or 600 s. The administrator sets it with
// cupsd.conf's SetEnv.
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

// One tool run in three steps: start() forks and execs, pump() reads what
// the child prints until it has ended (or kills its process group at the
// deadline), reap() collects how it ended. A Child that goes away with its
// process still running kills and reaps it.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Runs argv[0] (searched in PATH, empty entries skipped) with argv and
    // the environment, standard input from /dev/null, descriptors 0-2
    // only. False when it could not be started (reap() says why).
    bool start(const std::vector<std::string>& argv, const Options& options);
    // Reads the child's output until it has ended or the deadline passed.
    void pump();
    // How the child ended; pumps first when that was not done.
    Result reap();

private:
    void kill_group();
    void wait_exit();
    void read_ready(UniqueFd& fd, bool is_output);
    void drain();

    Result result_;
    Options options_;
    pid_t pid_ = -1;
    int slot_ = -1;
    bool pumped_ = false;
    double start_s_ = 0;
    double end_s_ = 0;
    int status_word_ = 0;
    UniqueFd out_;
    UniqueFd err_;
    UniqueFd pidfd_;
    std::string tag_;
    std::string pending_err_;
};

// start, pump and reap in one call.
Result run(const std::vector<std::string>& argv, const Options& options);

// Async-signal-safe: kills the process groups of the children running now,
// if any. The SIGTERM handler calls it so a cancelled job leaves no tool
// behind.
void kill_running_child();

}  // namespace qvchild
