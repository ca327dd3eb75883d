#include "usb_test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "process.h"
#include "usb_printer.h"

namespace usbtest {

OutputCapture::OutputCapture() {
    const std::string dir = qvtest::make_temp_dir("capture");
    out_path_ = dir + "/out";
    err_path_ = dir + "/err";
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
}

OutputCapture::~OutputCapture() { finish(); }

void OutputCapture::finish() {
    if (saved_out_ < 0) return;
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
    out_ = qvtest::read_file(out_path_);
    err_ = qvtest::read_file(err_path_);
}

std::map<std::string, std::optional<std::string>> bus_env(std::string* why) {
    std::map<std::string, std::optional<std::string>> env;
    if (qvemu::preload_library().empty()) {
        if (why) *why = "umockdev preload library missing";
        return env;
    }
    const char* dir = std::getenv("UMOCKDEV_DIR");
    if (!dir) {
        if (why) *why = "no umockdev testbed in this process";
        return env;
    }
    for (const auto& [name, value] : qvemu::preload_env()) env[name] = value;
    env["UMOCKDEV_DIR"] = std::string(dir);
    return env;
}

int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    for (const std::string& l : qvtest::split_lines(text)) n += l == line;
    return n;
}

}  // namespace usbtest
