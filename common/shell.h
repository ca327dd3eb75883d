#pragma once
// A child's status, what it printed, and quoting for the command lines the
// backend logs.
#include <string>
#include <utility>

// A child's raw wait status as waitpid(2) gives it, or -1 when no child was
// started.
using ChildStatus = int;

// True when the child ran and exited with status 0.
bool child_succeeded(ChildStatus status);
// The status for a log line: "exit status 1", "killed by signal 9",
// "not started".
std::string child_status_text(ChildStatus status);

// What a command printed and how it ended.
struct Captured {
    // A recorder that only answers text stands for a command that succeeded.
    Captured(std::string printed = "", ChildStatus result = 0) : text(std::move(printed)), status(result) {}
    std::string text;
    ChildStatus status;
};

// A word for a shell command line. Texts made only of characters that the
// shell never treats specially are returned unchanged, so ordinary paths keep
// their familiar form in logs; anything else is single-quoted.
std::string shell_quote(const std::string& word);
