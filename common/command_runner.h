#pragma once
// How the backend starts external programs (Ghostscript, pdfinfo). Every
// caller goes through these two calls, so a test or a fuzz target can swap
// in a recorder and drive the preparation and the ticket's paper probe
// without starting any program.
#include <functional>
#include <string>

#include "common/shell.h"

namespace qvcmd {

// Runs a command line through the shell and waits for it (system-like);
// returns the child's status.
using RunFn = std::function<ChildStatus(const std::string& command)>;
// Runs a command line and returns what it printed on standard output, at
// most 1023 characters (exec_sh-like), and how it ended.
using CaptureFn = std::function<Captured(const std::string& command)>;

// Replaces the runners; an empty function restores the real one
// (run_shell / capture_shell).
void set_command_runner(RunFn run, CaptureFn capture);

ChildStatus run_command(const std::string& command);
Captured capture_command(const std::string& command);

}  // namespace qvcmd
