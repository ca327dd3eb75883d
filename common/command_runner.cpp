#include "common/command_runner.h"

#include <utility>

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

}  // namespace

void set_command_runner(RunFn run, CaptureFn capture) {
    runner() = std::move(run);
    capturer() = std::move(capture);
}

ChildStatus run_command(const std::string& command) {
    if (runner()) return runner()(command);
    return run_shell(command);
}

Captured capture_command(const std::string& command) {
    if (capturer()) return capturer()(command);
    return capture_shell(command);
}

}  // namespace qvcmd
