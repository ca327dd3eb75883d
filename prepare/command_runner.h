#pragma once
// How the preparation stages start external programs. Every stage goes
// through these two calls, so a test or a fuzz target can swap in a recorder
// and drive the stages without starting Ghostscript or pdfinfo.
#include <functional>
#include <string>

namespace qvprep {

// Runs a command line through the shell and waits for it (system-like).
using RunFn = std::function<int(const std::string& command)>;
// Runs a command line and returns what it printed on standard output, at
// most 1023 characters (exec_sh-like).
using CaptureFn = std::function<std::string(const std::string& command)>;

// Replaces the runners; an empty function restores the real one
// (run_shell / exec_sh).
void set_command_runner(RunFn run, CaptureFn capture);

int run_command(const std::string& command);
std::string capture_command(const std::string& command);

}  // namespace qvprep
