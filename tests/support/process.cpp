/*
 * Runs programs as child processes with argv, environment and standard input fixed beforehand,
 * sending their output to files in a per-child temporary directory so it can be read while they
 * run and afterwards. Child::start forks and execs, running polls and reaps into a cached result,
 * and wait bounds the whole run by the spec's timeout, killing the child when it expires. Every
 * directory sits under one temporary root that is created on first use and removed at exit.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace qvtest {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A missing or unreadable file yields an empty string.
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

namespace {

std::string g_root;

void remove_root() {
    if (g_root.empty() || getenv("QV_KEEP_TMP")) return;
    // The root is single-quoted for the shell; it comes from mkdtemp under QV_TEST_TMP or /tmp.
    std::string cmd = "rm -rf '" + g_root + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

// Tests start children from several threads at once: the root is made
// once, and every directory gets its own number.
std::once_flag g_root_once;
std::atomic<int> g_dir_counter{0};

const std::string& temp_root() {
    std::call_once(g_root_once, [] {
        const char* base = getenv("QV_TEST_TMP");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvtest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        // Without a root no temporary directory can exist, so the program stops.
        if (!mkdtemp(buf.data())) abort();
        g_root = buf.data();
        // mkdtemp creates the root as 0700; 0755 lets other accounts reach the directories inside
        // it.
        chmod(g_root.c_str(), 0755);
        atexit(remove_root);
    });
    return g_root;
}

}  // namespace

std::string make_temp_dir(const std::string& tag) {
    // One counter serves all tags, so names such as proc3 and t4 never collide, even across
    // threads.
    std::string dir = temp_root() + "/" + tag + std::to_string(++g_dir_counter);
    mkdir(dir.c_str(), 0755);
    return dir;
}

std::string make_shared_temp_dir(const std::string& tag) {
    const std::string dir = make_temp_dir(tag);
    chmod(dir.c_str(), 01777);
    return dir;
}

bool wait_until(const std::function<bool()>& done, double timeout_s) {
    const double end = now_s() + timeout_s;
    for (;;) {
        // done is asked before the deadline is checked, so it runs at least once even with a zero
        // timeout.
        if (done()) return true;
        if (now_s() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int pipe_unread(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

Child::~Child() {
    // Only a child not yet reaped is killed, so the pid of a finished child is never signalled.
    if (pid_ > 0 && !result_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Child::start(const ProcSpec& spec) {
    dir_ = make_temp_dir("proc");
    timeout_s_ = spec.timeout_s;
    std::string in_path = spec.stdin_file.empty() ? "/dev/null" : spec.stdin_file;
    if (spec.stdin_data) {
        // Bytes for standard input go to a file in the child's directory and take precedence over
        // stdin_file.
        in_path = dir_ + "/stdin";
        write_file(in_path, *spec.stdin_data);
    }
    // Build argv and envp before fork: nothing but async-signal-safe calls in
    // the child.
    std::vector<std::string> env_strings;
    std::map<std::string, std::optional<std::string>> merged;
    if (!spec.clear_env) {
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    // Entries in spec.env override the inherited ones, and a nullopt value removes the name: PPD
    // set to nullopt drops an inherited PPD.
    for (auto& [k, v] : spec.env) merged[k] = v;
    for (auto& [k, v] : merged)
        if (v) env_strings.push_back(k + "=" + *v);
    std::vector<char*> envp;
    // These pointers refer into env_strings and spec.argv, which stay alive until execve.
    for (auto& s : env_strings) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& s : spec.argv) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    std::string out_path = dir_ + "/stdout", err_path = dir_ + "/stderr";

    started_ = now_s();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // Own process group, as the scheduler gives each job's processes.
        setpgid(0, 0);
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 127 on a failed open, as on a failed exec, is the shell's code for a command that could
        // not run.
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        // Ignored signal dispositions and the blocked mask survive exec, so they are reset here
        // for the new program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(spec.exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return true;
}

bool Child::running() {
    if (pid_ <= 0 || result_) return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        ProcResult res;
        if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
        res.seconds = now_s() - started_;
        res.out = read_file(dir_ + "/stdout");
        res.err = read_file(dir_ + "/stderr");
        // Once result_ is set, running returns false without calling waitpid again.
        result_ = res;
        return false;
    }
    return true;
}

void Child::signal(int sig) {
    if (pid_ > 0 && !result_) ::kill(pid_, sig);
}

std::string Child::err_so_far() const { return read_file(dir_ + "/stderr"); }
std::string Child::out_so_far() const { return read_file(dir_ + "/stdout"); }

bool Child::wait_for_err(const std::string& needle, double timeout_s) {
    double end = now_s() + timeout_s;
    while (now_s() < end) {
        if (err_so_far().find(needle) != std::string::npos) return true;
        // After the exit, the output is checked once more, since the last lines may have been
        // written just before it.
        if (!running()) return err_so_far().find(needle) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

ProcResult Child::wait() {
    if (result_) return *result_;
    if (pid_ <= 0) return ProcResult{};
    // The deadline counts from start, not from this call: with a timeout of 60 and wait called at
    // 50 seconds, 10 seconds remain.
    double end = started_ + timeout_s_;
    while (running()) {
        if (now_s() > end) {
            ::kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
            ProcResult res;
            res.timed_out = true;
            res.term_signal = SIGKILL;
            res.seconds = now_s() - started_;
            res.out = read_file(dir_ + "/stdout");
            res.err = read_file(dir_ + "/stderr");
            result_ = res;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return *result_;
}

ProcResult run(const ProcSpec& spec) {
    Child c;
    if (!c.start(spec)) return ProcResult{};
    return c.wait();
}

}  // namespace qvtest
