#include "shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void exec_sh(const char* command, char* output) {
    constexpr size_t kCap = 1024;
    output[0] = '\0';
    FILE* pipe = popen(command, "r");
    if (!pipe) return;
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
    pclose(pipe);
}

std::string exec_sh(const std::string& command) {
    char buf[1024];
    exec_sh(command.c_str(), buf);
    return buf;
}

int run_shell(const std::string& command) { return system(command.c_str()); }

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
