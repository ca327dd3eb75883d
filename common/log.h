#pragma once
// The one writer of the lines the scheduler reads.
//
// Every line goes out with a single write(2) so that lines from the signal
// handler, from child processes sharing the descriptor and from the job never
// tear into each other, and nothing is left sitting in a stdio buffer when the
// process is killed.
//
// Lines on standard error carry text from outside (option values, titles,
// file names, printer answers, discovery replies, USB descriptions). The
// scheduler acts on every line that starts with a status keyword and reads
// standard error in pieces of at most 2,047 bytes, so that such text can
// never begin a line of its own:
// - every control character (C0 and DEL) is shown as '?';
// - a line is cut, never wrapped, at kMaxLineBytes bytes, and a cut line ends
//   with kCutMark. The cut never splits a UTF-8 character.
#include <cstddef>
#include <string>

namespace qvlog {

// Longest line on standard error, its line end not counted.
constexpr size_t kMaxLineBytes = 1024;
// What a cut line ends with.
constexpr char kCutMark[] = "[...]";

// Standard error: text + "\n", made safe as described above.
void err(const std::string& text);
// Standard error without a line end: the next write completes the line (the
// limit counts the whole line).
void err_raw(const std::string& text);
// Standard output: text + "\n" (the device listing writes several lines
// at once).
void out(const std::string& text);
// Standard output without a line end.
void out_raw(const std::string& text);

// Async-signal-safe: writes a NUL-terminated text plus "\n" to standard
// error, made safe as above.
void err_signal_safe(const char* text);

// The text as err() would write it after `used` bytes of the same line,
// without the line end.
std::string safe_line(const std::string& text, size_t used = 0);

// Where the lines of err() and out() go instead of the process's standard
// streams. The backend is one job in one process and keeps the streams; the
// printer application runs jobs on threads of one server, each job's lines
// belong in that job's own log, and what no job says in the server's log.
class Sink {
public:
    enum class Stream { Err, Out };
    virtual ~Sink() = default;
    // One whole line, without its line end. Lines for standard error have
    // been made safe as err() makes them.
    virtual void line(Stream stream, const std::string& text) = 0;
};

// The sink of every thread that has none of its own (nullptr: the
// standard streams). Set once, before threads start.
void set_process_sink(Sink* sink);

// Sends the calling thread's lines to `sink` while it lives; the thread's
// previous sink comes back afterwards.
class ScopedSink {
public:
    explicit ScopedSink(Sink* sink);
    ~ScopedSink();
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    Sink* previous_;
};

}  // namespace qvlog
