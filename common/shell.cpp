#include "common/shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

bool child_succeeded(ChildStatus status) { return status == 0; }

std::string child_status_text(ChildStatus status) {
    if (status == -1) return "not started";
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

ChildStatus exec_sh(const char* command, char* output) {
    constexpr size_t kCap = 1024;
    output[0] = '\0';
    FILE* pipe = popen(command, "r");
    if (!pipe) return -1;
    size_t used = 0;
    char line[kCap];
    while (fgets(line, sizeof line, pipe)) {
        size_t len = strlen(line);
        size_t room = kCap - 1 - used;
        if (len > room) len = room;
        memcpy(output + used, line, len);
        used += len;
        output[used] = '\0';
        // Keep reading to the end: a writer blocked on a full pipe would
        // never exit and pclose would wait for ever.
    }
    return pclose(pipe);
}

Captured capture_shell(const std::string& command) {
    char buf[1024];
    ChildStatus status = exec_sh(command.c_str(), buf);
    return Captured(buf, status);
}

ChildStatus run_shell(const std::string& command) { return system(command.c_str()); }

std::string shell_quote(const std::string& word) {
    static const char kPlain[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-+,:=@%";
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}
