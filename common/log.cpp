#include "common/log.h"

#include <unistd.h>

#include <cstring>

#include "common/io.h"

namespace qvlog {
namespace {

// Write errors are ignored: a line that cannot be written has nobody left
// to tell.
void line(int fd, const std::string& text, bool newline, bool one_line = false) {
    if (!newline) {
        write_all(fd, text.data(), text.size());
        return;
    }
    std::string buf;
    buf.reserve(text.size() + 1);
    buf += text;
    // On standard error a line break inside the text (an option value, a
    // title, a file name, a printer's answer) would start a line of its
    // own, which the scheduler reads as a status message.
    if (one_line)
        for (char& c : buf)
            if (c == '\n' || c == '\r') c = '?';
    buf += '\n';
    write_all(fd, buf.data(), buf.size());
}

}  // namespace

void err(const std::string& text) { line(STDERR_FILENO, text, true, true); }
void err_raw(const std::string& text) { line(STDERR_FILENO, text, false); }
void out(const std::string& text) { line(STDOUT_FILENO, text, true); }
void out_raw(const std::string& text) { line(STDOUT_FILENO, text, false); }

void err_signal_safe(const char* text) {
    // Two writes would be simpler, but one keeps the line whole.
    char buf[512];
    size_t len = strnlen(text, sizeof buf - 2);
    memcpy(buf, text, len);
    buf[len++] = '\n';
    write_all(STDERR_FILENO, buf, len);
}

}  // namespace qvlog
