#pragma once
// Starting the real programs the way the scheduler starts them: a chosen
// argv[0], an environment, standard input from a file or from bytes, output
// captured, every wait bounded.
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct ProcSpec {
    std::string exe;                 // path to execute
    std::vector<std::string> argv;   // argv[0] included
    // Environment: the test's own environment with these set (or removed
    // when the value is nullopt). With clear_env only these are passed.
    std::map<std::string, std::optional<std::string>> env;
    bool clear_env = false;
    std::optional<std::string> stdin_data;  // bytes for standard input
    std::string stdin_file;                 // or a file (else /dev/null)
    double timeout_s = 60;                  // then SIGKILL
};

struct ProcResult {
    int exit_code = -1;     // -1 when killed by a signal
    int term_signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
    double seconds = 0;
    bool exited(int code) const { return !timed_out && term_signal == 0 && exit_code == code; }
};

class Child {
public:
    Child() = default;
    ~Child();  // kills and reaps a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool start(const ProcSpec& spec);
    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Standard error (or output) so far; lets a test wait for a line.
    std::string err_so_far() const;
    std::string out_so_far() const;
    // Waits until `needle` shows on standard error, at most timeout_s.
    bool wait_for_err(const std::string& needle, double timeout_s);
    ProcResult wait();  // bounded by ProcSpec::timeout_s

private:
    pid_t pid_ = -1;
    std::string dir_;
    double timeout_s_ = 60;
    double started_ = 0;
    std::optional<ProcResult> result_;
};

ProcResult run(const ProcSpec& spec);

// A fresh directory under the test's temporary root, removed at exit of the
// test program unless QV_KEEP_TMP is set.
std::string make_temp_dir(const std::string& tag = "t");
std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
double now_s();

// Like make_temp_dir, but any account may create files in it (sticky, as
// /tmp is): where stand-in tools run as another user leave their marks.
std::string make_shared_temp_dir(const std::string& tag = "shared");

// Asks `done` until it holds, for at most timeout_s; true when it held.
// For events that announce themselves only in state (a file appears, a
// pipe empties), never for text in a log.
bool wait_until(const std::function<bool()>& done, double timeout_s);

// Bytes in the pipe or FIFO behind `fd` (either end) that its reader has not
// taken yet; -1 when it cannot be told.
int pipe_unread(int fd);

}  // namespace qvtest
