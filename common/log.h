#pragma once
// The one writer of the lines the scheduler reads.
//
// Every line goes out with a single write(2) so that lines from the signal
// handler, from child processes sharing the descriptor and from the job never
// tear into each other, and nothing is left sitting in a stdio buffer when the
// process is killed.
#include <string>

namespace qvlog {

// Standard error: text + "\n", line breaks inside the text shown as '?'.
void err(const std::string& text);
// Standard error without a line end: the next write completes the line.
void err_raw(const std::string& text);
// Standard output: text + "\n" (the device listing writes several lines
// at once).
void out(const std::string& text);
// Standard output without a line end.
void out_raw(const std::string& text);

// Async-signal-safe: writes a NUL-terminated text plus "\n" to standard error.
void err_signal_safe(const char* text);

}  // namespace qvlog
