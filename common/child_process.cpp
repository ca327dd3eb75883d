#include "common/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/unique_fd.h"

namespace qvchild {
namespace {

constexpr double kDefaultTimeout = 600;
// What a child may say on standard error that we keep for the caller (the
// rest is still read, so the child never blocks, and still logged).
constexpr size_t kErrorKeep = 64 * 1024;

// The process group of the running child, for the signal handler.
volatile sig_atomic_t g_running_group = 0;

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

// Between fork and exec only async-signal-safe calls: report errno on the
// status pipe and leave.
[[noreturn]] void child_fail(int status_fd, int err) {
    ssize_t ignored = ::write(status_fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// Lines of the child's standard error go to the log as debug lines: masked
// by the log writer and behind a prefix of ours, so a document that makes
// Ghostscript print "STATE: …" cannot speak to the scheduler.
class ErrorLines {
public:
    ErrorLines(std::string tag, std::string& keep) : tag_(std::move(tag)), keep_(keep) {}
    void add(const char* data, size_t len) {
        size_t room = kErrorKeep > keep_.size() ? kErrorKeep - keep_.size() : 0;
        keep_.append(data, std::min(room, len));
        for (size_t i = 0; i < len; ++i) {
            if (data[i] == '\n') {
                flush();
            } else if (pending_.size() < 1024) {
                pending_ += data[i];
            }
        }
    }
    void flush() {
        if (!pending_.empty()) qvlog::err("DEBUG: " + tag_ + ": " + pending_);
        pending_.clear();
    }

private:
    std::string tag_;
    std::string& keep_;
    std::string pending_;
};

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<Identity> tool_identity() {
    auto as = unprivileged(false).run_as;
    if (as && as->uid != 0) return as;
    return std::nullopt;
}

std::string Result::describe() const {
    if (!started) return "not started: " + error;
    if (timed_out) return "timed out";
    if (term_signal) return "signal " + std::to_string(term_signal);
    return "exit " + std::to_string(exit_code);
}

std::optional<Identity> unprivileged_identity() {
    for (const char* name : {"lp", "nobody"}) {
        struct passwd* pw = getpwnam(name);
        if (pw && pw->pw_uid != 0) return Identity{pw->pw_uid, pw->pw_gid, name};
    }
    return std::nullopt;
}

double command_timeout() {
    const char* text = getenv("QVBACK_COMMAND_TIMEOUT");
    if (!text || !*text) return kDefaultTimeout;
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > 7 * 24 * 3600) return kDefaultTimeout;
    return static_cast<double>(value);
}

namespace {

// True when our uid 0 is only root inside a user namespace, as an ordinary
// user of the parent namespace, and `uid` has no mapping in it (so setuid
// to it cannot work).
bool namespace_root_without(uid_t uid) {
    FILE* map = fopen("/proc/self/uid_map", "re");
    if (!map) return false;
    bool zero_is_user = false, mapped = false;
    unsigned long inside, outside, count;
    while (fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3) {
        if (inside == 0 && count > 0 && outside != 0) zero_is_user = true;
        if (uid >= inside && uid - inside < count) mapped = true;
    }
    fclose(map);
    return zero_is_user && !mapped;
}

}  // namespace

Options unprivileged(bool capture) {
    Options options;
    options.capture = capture;
    if (geteuid() == 0) {
        auto id = unprivileged_identity();
        if (id && namespace_root_without(id->uid)) return options;
        // No account to drop to: an Identity of root's would be refused by
        // run(), which never starts a document tool as root.
        options.run_as = id ? *id : Identity{0, 0, "root"};
    }
    return options;
}

Result run(const std::vector<std::string>& argv, const Options& options) {
    Result result;
    if (argv.empty() || argv[0].empty()) {
        result.error = "empty command";
        return result;
    }
    if (options.run_as && options.run_as->uid == 0) {
        result.error = "no unprivileged account (lp or nobody) to run it as";
        return result;
    }
    double deadline = options.deadline_s > 0 ? options.deadline_s : command_timeout();

    Pipe out, err, status;
    if ((options.capture && !out.open()) || !err.open() || !status.open()) {
        result.error = std::string("pipe: ") + strerror(errno);
        return result;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const Identity* id = options.run_as ? &*options.run_as : nullptr;
    rlim_t cpu = static_cast<rlim_t>(std::ceil(deadline));

    // SIGTERM waits until the child's group is on record: a cancelled job
    // must not miss a child started just then.
    sigset_t term, saved_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &saved_mask);
    pid_t pid = fork();
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        result.error = std::string("fork: ") + strerror(errno);
        return result;
    }
    if (pid == 0) {
        int sfd = status.write.get();
        setpgid(0, 0);
        // Dispositions we set (SIGPIPE ignored, our SIGTERM handler) must
        // not reach the tool.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull < 0) child_fail(sfd, errno);
        if (dup2(devnull, STDIN_FILENO) < 0) child_fail(sfd, errno);
        if (dup2(options.capture ? out.write.get() : devnull, STDOUT_FILENO) < 0) child_fail(sfd, errno);
        if (dup2(err.write.get(), STDERR_FILENO) < 0) child_fail(sfd, errno);
        umask(077);
        struct rlimit limit = {cpu, cpu + 5};
        setrlimit(RLIMIT_CPU, &limit);
        if (id) {
            if (setgroups(0, nullptr) != 0 || setgid(id->gid) != 0 || setuid(id->uid) != 0) child_fail(sfd, errno);
            // Make sure the way back to root is closed.
            if (setuid(0) == 0) child_fail(sfd, EPERM);
        }
        execvp(args[0], args.data());
        child_fail(sfd, errno);
    }
    // Also here: the group must exist before anyone signals it.
    setpgid(pid, pid);
    g_running_group = pid;
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    out.write.reset();
    err.write.reset();
    status.write.reset();

    // exec succeeded when the status pipe closes without a word.
    int exec_errno = 0;
    ssize_t got;
    do {
        got = ::read(status.read.get(), &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        result.error = strerror(exec_errno);
    } else {
        result.started = true;
    }

    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    ErrorLines err_lines(base_name(argv[0]), result.diagnostics);

    double end = now_s() + deadline;
    int status_word = 0;
    bool reaped = false;
    char buf[65536];
    auto keep_output = [&](size_t len) {
        size_t room = options.output_cap > result.output.size() ? options.output_cap - result.output.size() : 0;
        if (len > room) result.output_cut = true;
        result.output.append(buf, std::min(room, len));
    };
    while (!reaped) {
        double left = end - now_s();
        if (left <= 0) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            result.timed_out = true;
            while (waitpid(pid, &status_word, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        int out_i = -1, err_i = -1, pid_i = -1;
        if (out.read.valid()) {
            out_i = n;
            fds[n++] = {out.read.get(), POLLIN, 0};
        }
        if (err.read.valid()) {
            err_i = n;
            fds[n++] = {err.read.get(), POLLIN, 0};
        }
        if (pidfd.valid()) {
            pid_i = n;
            fds[n++] = {pidfd.get(), POLLIN, 0};
        }
        // Without a pidfd (old kernels) look at the child every 50 ms.
        int wait_ms = static_cast<int>(std::min(left * 1000.0 + 1, pidfd.valid() ? 1000.0 : 50.0));
        int ready = poll(fds, n, wait_ms);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t r = ::read(out.read.get(), buf, sizeof buf);
                if (r > 0) {
                    keep_output(static_cast<size_t>(r));
                } else if (r == 0 || errno != EINTR) {
                    out.read.reset();
                }
            }
            if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t r = ::read(err.read.get(), buf, sizeof buf);
                if (r > 0) {
                    err_lines.add(buf, static_cast<size_t>(r));
                } else if (r == 0 || errno != EINTR) {
                    err.read.reset();
                }
            }
        }
        // Output first, then the exit: a child that has exited may still
        // have bytes in the pipes.
        if (!out.read.valid() && !err.read.valid()) {
            pid_t w = waitpid(pid, &status_word, pidfd.valid() ? 0 : WNOHANG);
            if (w == pid) reaped = true;
        } else if (pid_i >= 0 && (fds[pid_i].revents & POLLIN)) {
            // The child is gone but a grandchild may hold the pipes open:
            // reap it and stop reading once they go quiet.
            pid_t w = waitpid(pid, &status_word, WNOHANG);
            if (w == pid) {
                reaped = true;
                for (UniqueFd* fd : {&out.read, &err.read}) {
                    if (!fd->valid()) continue;
                    int flags = fcntl(fd->get(), F_GETFL);
                    fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK);
                    ssize_t r;
                    while ((r = ::read(fd->get(), buf, sizeof buf)) > 0) {
                        if (fd == &out.read) {
                            keep_output(static_cast<size_t>(r));
                        } else {
                            err_lines.add(buf, static_cast<size_t>(r));
                        }
                    }
                }
                kill(-pid, SIGKILL);
            }
        }
    }
    g_running_group = 0;
    err_lines.flush();
    if (!result.started) return result;
    if (WIFEXITED(status_word)) {
        result.exit_code = WEXITSTATUS(status_word);
    } else if (WIFSIGNALED(status_word) && !result.timed_out) {
        result.term_signal = WTERMSIG(status_word);
    }
    return result;
}

void kill_running_child() {
    pid_t group = g_running_group;
    if (group > 0) {
        kill(-group, SIGKILL);
        kill(group, SIGKILL);
    }
}

std::optional<CommandLine> parse_command_line(const std::string& text) {
    CommandLine line;
    std::vector<std::string>* words = &line.argv;
    std::vector<std::string> grep_words;
    std::string word;
    bool in_word = false;
    size_t i = 0;
    auto end_word = [&] {
        if (in_word) words->push_back(word);
        word.clear();
        in_word = false;
    };
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t') {
            end_word();
            ++i;
        } else if (c == '\'') {
            size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) return std::nullopt;
            word += text.substr(i + 1, close - i - 1);
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            ++i;
            in_word = true;
            for (;;) {
                if (i >= text.size()) return std::nullopt;
                char d = text[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                if (d == '$' || d == '`') return std::nullopt;
                if (d == '\\' && i + 1 < text.size() && strchr("\"\\$`", text[i + 1])) {
                    word += text[i + 1];
                    i += 2;
                    continue;
                }
                word += d;
                ++i;
            }
        } else if (c == '|') {
            end_word();
            if (words != &line.argv || line.argv.empty()) return std::nullopt;
            words = &grep_words;
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) return std::nullopt;
            word += text[i + 1];
            in_word = true;
            i += 2;
        } else if (strchr("&;<>()$`*?[]{}~#!\n\r", c)) {
            // Shell syntax we never produce: refuse rather than guess.
            return std::nullopt;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    end_word();
    if (line.argv.empty()) return std::nullopt;
    if (words == &grep_words) {
        if (grep_words.size() != 2 || grep_words[0] != "grep" || grep_words[1].empty()) return std::nullopt;
        line.grep = grep_words[1];
    }
    return line;
}

}  // namespace qvchild
