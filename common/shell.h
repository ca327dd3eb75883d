#pragma once
// Running external programs through the system shell, safely.
#include <string>

// Runs `command` through /bin/sh with a pipe from its standard output and
// collects at most 1023 characters of it into `output` (a caller buffer of
// 1024 bytes, always NUL-terminated). Output beyond that is drained and
// dropped so the child never blocks on a full pipe. Exit status is ignored.
void exec_sh(const char* command, char* output);

// Convenience form of the above for C++ callers.
std::string exec_sh(const std::string& command);

// Runs `command` with system(3) and waits for it. Returns the raw status.
int run_shell(const std::string& command);

// A word for a shell command line. Texts made only of characters that the
// shell never treats specially are returned unchanged, so ordinary paths keep
// their familiar form in logs; anything else is single-quoted.
std::string shell_quote(const std::string& word);
