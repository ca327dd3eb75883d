/*
 * Keeps one replaceable function object per call in function-local statics; each call uses it when
 * set and otherwise falls back to run_shell or exec_sh.
 */
#include "command_runner.h"

#include <utility>

#include "shell.h"

namespace qvprep {
namespace {

RunFn& runner() {
    static RunFn fn;
    return fn;
}

CaptureFn& capturer() {
    static CaptureFn fn;
    return fn;
}

}  // namespace

void set_command_runner(RunFn run, CaptureFn capture) {
    runner() = std::move(run);
    capturer() = std::move(capture);
}

int run_command(const std::string& command) {
    if (runner()) return runner()(command);
    return run_shell(command);
}

std::string capture_command(const std::string& command) {
    if (capturer()) return capturer()(command);
    // exec_sh fills this 1024-byte buffer, which is returned up to its first null.
    char out[1024];
    exec_sh(command.c_str(), out);
    return out;
}

}  // namespace qvprep
