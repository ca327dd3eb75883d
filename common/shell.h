#pragma once
// Running external programs through the system shell, safely.
#include <string>
#include <utility>

// A child's raw wait status as system(3) and pclose(3) give it, or -1 when
// no child could be started.
using ChildStatus = int;

// True when the child ran and exited with status 0.
bool child_succeeded(ChildStatus status);
// The status for a log line: "exit status 1", "killed by signal 9",
// "not started".
std::string child_status_text(ChildStatus status);

// Runs `command` through /bin/sh with a pipe from its standard output and
// collects at most 1023 characters of it into `output` (a caller buffer of
// 1024 bytes, always NUL-terminated). Output beyond that is drained and
// dropped so the child never blocks on a full pipe. Returns the child's
// status.
ChildStatus exec_sh(const char* command, char* output);

// What a command printed (at most 1023 characters) and how it ended.
struct Captured {
    // A recorder that only answers text stands for a command that succeeded.
    Captured(std::string printed = "", ChildStatus result = 0) : text(std::move(printed)), status(result) {}
    std::string text;
    ChildStatus status;
};

// Convenience form of exec_sh for C++ callers.
Captured capture_shell(const std::string& command);

// Runs `command` with system(3) and waits for it. Returns the raw status.
ChildStatus run_shell(const std::string& command);

// A word for a shell command line. Texts made only of characters that the
// shell never treats specially are returned unchanged, so ordinary paths keep
// their familiar form in logs; anything else is single-quoted.
std::string shell_quote(const std::string& word);
