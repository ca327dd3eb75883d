#pragma once
// How the backend starts external programs (Ghostscript, pdfinfo, cp).
// Every caller goes through these calls with the command line it logs, so a
// test or a fuzz target can swap in a recorder and drive the preparation and
// the ticket's paper probe without starting any program.
#include <functional>
#include <string>

#include "common/shell.h"

namespace qvcmd {

// Runs a command line and waits for it; returns the child's status.
using RunFn = std::function<ChildStatus(const std::string& command)>;
// Runs a command line and returns the whole of what it printed on standard
// output, and how it ended.
using CaptureFn = std::function<Captured(const std::string& command)>;

// Replaces the runners; an empty function restores the real one.
void set_command_runner(RunFn run, CaptureFn capture);

ChildStatus run_command(const std::string& command);
Captured capture_command(const std::string& command);

// The real runners, for a replacement that wraps them (a timing recorder).
// The command line is read by qvchild::parse_command_line and run without
// a shell, as the unprivileged account when we are root, with the CPU limit
// and the deadline; a trailing "| grep WORD" keeps the output lines holding
// WORD and fails like grep when there is none. A line that would need a
// shell is not run (an ALERT line, status "not started"). Once a command
// has timed out, the job is cancelled: later commands are not run either.
ChildStatus run_tool(const std::string& command);
Captured capture_tool(const std::string& command);

// True once a command of this process ran past its deadline and was killed;
// the job must then end as cancelled, before anything reaches the printer.
bool command_timed_out();
// A new job of a long-running program (the printer application) starts
// with its tools' time limit unspent; per thread.
void clear_command_timeout();

}  // namespace qvcmd
