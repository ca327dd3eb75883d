#pragma once
// Captures what the code under test writes to file descriptor 2.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "process.h"

class StderrCapture {
public:
    StderrCapture() {
        path_ = qvtest::make_temp_dir("err") + "/stderr";
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        fflush(stderr);
        saved_ = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { text(); }
    // Restores standard error (on first call) and returns what was written.
    std::string text() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
            text_ = qvtest::read_file(path_);
        }
        return text_;
    }

private:
    std::string path_, text_;
    int saved_ = -1;
};
