/*
 * Captures this process's standard error, and on request standard output, by pointing the
 * descriptors at files in a fresh temporary directory and reading those files back when the
 * capture ends. finish is the one place that restores and reads, and err and out call it, so
 * reading either text stops the capture. The line helpers then match whole lines in that text.
 */
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "process.h"

namespace qvtest {
namespace {

// Points descriptor `target` at a new file `path`; returns a duplicate of
// what it pointed at before.
int redirect(int target, const std::string& path) {
    const int saved = dup(target);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // dup2 leaves the target without close-on-exec, so child processes inherit the capture even
    // though the file's own descriptor is closed.
    dup2(fd, target);
    close(fd);
    return saved;
}

void restore(int target, int& saved) {
    dup2(saved, target);
    close(saved);
    // -1 marks the capture as finished, which makes finish return early on later calls.
    saved = -1;
}

}  // namespace

OutputCapture::OutputCapture(Streams streams) {
    const std::string dir = make_temp_dir("capture");
    // Whatever stdio still buffers belongs to the time before the capture.
    fflush(stdout);
    fflush(stderr);
    err_path_ = dir + "/err";
    saved_err_ = redirect(STDERR_FILENO, err_path_);
    if (streams == Streams::OutAndErr) {
        out_path_ = dir + "/out";
        saved_out_ = redirect(STDOUT_FILENO, out_path_);
    }
}

OutputCapture::~OutputCapture() { finish(); }

void OutputCapture::finish() {
    if (saved_err_ < 0) return;
    fflush(stdout);
    fflush(stderr);
    restore(STDERR_FILENO, saved_err_);
    err_ = read_file(err_path_);
    if (saved_out_ >= 0) {
        restore(STDOUT_FILENO, saved_out_);
        out_ = read_file(out_path_);
    }
}

const std::string& OutputCapture::err() {
    finish();
    return err_;
}

const std::string& OutputCapture::out() {
    finish();
    return out_;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // For "a\n\nb" this gives "a", "" and "b"; a trailing newline adds no empty last line.
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : split_lines(text))
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    for (const std::string& l : split_lines(text)) n += l == line;
    return n;
}

bool has_line(const std::string& text, const std::string& line) { return count_lines(text, line) > 0; }

}  // namespace qvtest
