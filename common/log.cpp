#include "common/log.h"

#include <unistd.h>

#include <cstring>

#include "common/io.h"

namespace qvlog {
namespace {

constexpr size_t kMarkBytes = sizeof kCutMark - 1;

// A standard-error line begun by err_raw and not yet ended: its length on
// the stream, or its text while it goes to a sink. Per thread, so that the
// jobs of one server never complete each other's lines.
thread_local size_t t_err_pending = 0;
thread_local std::string t_err_partial;

Sink* g_process_sink = nullptr;
thread_local Sink* t_sink = nullptr;
thread_local bool t_has_sink = false;

Sink* current_sink() { return t_has_sink ? t_sink : g_process_sink; }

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
    std::string buf = safe_line(text, t_err_pending);
    t_err_pending = 0;
    if (Sink* sink = current_sink()) {
        std::string line = std::move(t_err_partial);
        t_err_partial.clear();
        sink->line(Sink::Stream::Err, line + buf);
        return;
    }
    buf += '\n';
    write_all(STDERR_FILENO, buf.data(), buf.size());
}

void err_raw(const std::string& text) {
    std::string buf = safe_line(text, t_err_pending);
    t_err_pending += buf.size();
    if (current_sink()) {
        t_err_partial += buf;
        return;
    }
    write_all(STDERR_FILENO, buf.data(), buf.size());
}

void out(const std::string& text) {
    if (Sink* sink = current_sink()) {
        sink->line(Sink::Stream::Out, text);
        return;
    }
    std::string buf = text;
    buf += '\n';
    write_all(STDOUT_FILENO, buf.data(), buf.size());
}

void out_raw(const std::string& text) {
    if (Sink* sink = current_sink()) {
        sink->line(Sink::Stream::Out, text);
        return;
    }
    write_all(STDOUT_FILENO, text.data(), text.size());
}

void set_process_sink(Sink* sink) { g_process_sink = sink; }

ScopedSink::ScopedSink(Sink* sink) : previous_(t_has_sink ? t_sink : nullptr) {
    t_sink = sink;
    t_has_sink = sink != nullptr;
}

ScopedSink::~ScopedSink() {
    t_sink = previous_;
    t_has_sink = previous_ != nullptr;
}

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
