/*
 * Turns wait statuses into success tests and log text, and single-quotes words for logged command
 * lines.
 */
#include "common/shell.h"

#include <sys/wait.h>

bool child_succeeded(ChildStatus status) { return status == 0; }

std::string child_status_text(ChildStatus status) {
    if (status == -1) return "not started";
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::string shell_quote(const std::string& word) {
    static const char kPlain[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-+,:=@%";
    // An empty word fails this test and becomes '' so it still shows as an argument.
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
    std::string quoted = "'";
    for (char c : word) {
        // A quote ends the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}
