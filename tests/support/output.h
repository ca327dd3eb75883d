#pragma once
// What the code under test writes: this process's own standard error and
// output captured at the descriptor level, and whole-line matching on text.
#include <string>
#include <vector>

namespace qvtest {

// Redirects descriptor 2 (and descriptor 1 with Streams::OutAndErr) into
// files from construction until finish() or destruction. The descriptors,
// not the stdio streams, are what the log writer and child processes write
// to. Standard output is left alone unless asked for, because the test
// framework reports failures there.
class OutputCapture {
public:
    enum class Streams { Err, OutAndErr };
    explicit OutputCapture(Streams streams = Streams::Err);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Restores the descriptors and reads what was written; later calls do
    // nothing.
    void finish();
    // What was written, finishing the capture first when it still runs.
    const std::string& err();
    const std::string& out();

private:
    int saved_err_ = -1, saved_out_ = -1;
    std::string err_path_, out_path_, err_, out_;
};

// The lines of `text` without their '\n'; a last line without one counts.
std::vector<std::string> split_lines(const std::string& text);
// Lines of `text` that contain `needle`, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle);
// Lines of `text` equal to `line` as a whole.
int count_lines(const std::string& text, const std::string& line);
bool has_line(const std::string& text, const std::string& line);

}  // namespace qvtest
