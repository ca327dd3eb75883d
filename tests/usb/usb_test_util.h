#pragma once
// Shared pieces of the USB tests: output capture for in-process clients and
// the environment that puts a child program on the emulated bus.
#include <map>
#include <optional>
#include <string>

namespace usbtest {

// Redirects standard output and error (the descriptors, where the log
// writer goes) into files until finish().
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    void finish();
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    int saved_out_ = -1, saved_err_ = -1;
    std::string out_path_, err_path_, out_, err_;
};

// The environment entries a child needs to run on the emulated bus, for
// qvtest::ProcSpec::env; empty with a reason when the preload is missing.
std::map<std::string, std::optional<std::string>> bus_env(std::string* why);

// Lines of `text` equal to `line`.
int count_lines(const std::string& text, const std::string& line);

}  // namespace usbtest
