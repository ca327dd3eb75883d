#include "common/log.h"

#include <unistd.h>

#include <cstring>

#include "common/io.h"

namespace qvlog {
namespace {

constexpr size_t kMarkBytes = sizeof kCutMark - 1;

// Bytes of a standard-error line begun by err_raw and not yet ended.
size_t g_err_pending = 0;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Where a line of `len` bytes must end to fit `room` bytes with the mark;
// len itself when it fits. Backs off to the start of a UTF-8 character.
size_t cut_point(const char* text, size_t len, size_t room) {
    if (len <= room) return len;
    size_t keep = room >= kMarkBytes ? room - kMarkBytes : 0;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return keep;
}

}  // namespace

std::string safe_line(const std::string& text, size_t used) {
    const size_t room = used < kMaxLineBytes ? kMaxLineBytes - used : 0;
    const size_t keep = cut_point(text.data(), text.size(), room);
    std::string line = text.substr(0, keep);
    for (char& c : line)
        if (is_control(static_cast<unsigned char>(c))) c = '?';
    if (keep < text.size() && room >= kMarkBytes) line += kCutMark;
    return line;
}

void err(const std::string& text) {
    std::string buf = safe_line(text, g_err_pending);
    buf += '\n';
    g_err_pending = 0;
    write_all(STDERR_FILENO, buf.data(), buf.size());
}

void err_raw(const std::string& text) {
    std::string buf = safe_line(text, g_err_pending);
    g_err_pending += buf.size();
    write_all(STDERR_FILENO, buf.data(), buf.size());
}

void out(const std::string& text) {
    std::string buf = text;
    buf += '\n';
    write_all(STDOUT_FILENO, buf.data(), buf.size());
}

void out_raw(const std::string& text) { write_all(STDOUT_FILENO, text.data(), text.size()); }

void err_signal_safe(const char* text) {
    // Two writes would be simpler, but one keeps the line whole.
    char buf[kMaxLineBytes + 1];
    const size_t len = strnlen(text, kMaxLineBytes + 1);
    size_t n = cut_point(text, len, kMaxLineBytes);
    memcpy(buf, text, n);
    for (size_t i = 0; i < n; ++i)
        if (is_control(static_cast<unsigned char>(buf[i]))) buf[i] = '?';
    if (n < len) {
        memcpy(buf + n, kCutMark, kMarkBytes);
        n += kMarkBytes;
    }
    buf[n++] = '\n';
    write_all(STDERR_FILENO, buf, n);
}

}  // namespace qvlog
