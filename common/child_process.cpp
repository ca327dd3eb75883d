#include "common/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>

#include "common/log.h"
#include "common/messages.h"
#include "common/unique_fd.h"

namespace qvchild {
namespace {

constexpr double kDefaultTimeout = 600;
// What a child may say on standard error that we keep for the caller (the
// rest is still read, so the child never blocks, and still logged).
constexpr size_t kErrorKeep = 64 * 1024;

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

namespace {

// The kernel's prlimit64 layout, whatever the width of rlim_t.
struct Limit {
    uint64_t soft = 0;
    uint64_t hard = 0;
};

// Everything the child needs, made before fork: after it the child touches
// no allocator, no lock and no stdio, only these bytes and system calls.
struct Prepared {
    std::vector<std::string> candidates;  // where argv[0] may be, in PATH order
    std::vector<const char*> candidate_ptrs;
    std::vector<char*> args;
    char** env = nullptr;
    int devnull = -1;
    int out = -1;  // the child's standard output
    int err = -1;
    int status = -1;
    bool has_id = false;
    uid_t uid = 0;
    gid_t gid = 0;
    Limit cpu;
    Limit address_space;
    Limit file_size;
    unsigned int max_fd = 0;  // for kernels without close_range
};

// execvp's search, done in the parent: a name with a slash is used as it
// is; otherwise each PATH entry in turn. An empty entry would mean the
// current directory, which is no place to take a program from as root.
std::vector<std::string> candidates_for(const std::string& name) {
    if (name.find('/') != std::string::npos) return {name};
    const char* path = getenv("PATH");
    std::string list = path && *path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t colon = list.find(':', start);
        std::string dir = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty()) out.push_back(dir + (dir.back() == '/' ? "" : "/") + name);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

int raw_prlimit(int resource, const Limit& limit) {
    return static_cast<int>(syscall(SYS_prlimit64, 0, resource, &limit, nullptr));
}

// Closes every descriptor from `first` to `last` (inclusive).
void close_from(unsigned int first, unsigned int last) {
    if (first > last) return;
    if (syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned int fd = first; fd <= last; ++fd) ::close(static_cast<int>(fd));
}

// The child between fork and exec: system calls only, on prepared memory.
[[noreturn]] void exec_child(const Prepared& p) {
    setpgid(0, 0);
    // Handlers and ignored signals of ours (SIGPIPE ignored, the SIGTERM
    // handler) must not reach the tool; every signal was blocked by the
    // parent across the fork, so none of our handlers can run in here.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int sfd = p.status;
    if (dup2(p.devnull, STDIN_FILENO) < 0) child_fail(sfd, errno);
    if (dup2(p.out, STDOUT_FILENO) < 0) child_fail(sfd, errno);
    if (dup2(p.err, STDERR_FILENO) < 0) child_fail(sfd, errno);
    // Standard descriptors only: whatever another thread or the scheduler
    // left open (without close-on-exec or not) stays with us. The status
    // pipe closes itself at exec.
    close_from(3, static_cast<unsigned int>(sfd) - 1);
    close_from(static_cast<unsigned int>(sfd) + 1, p.max_fd);
    umask(077);
    if (raw_prlimit(RLIMIT_CPU, p.cpu) != 0 || raw_prlimit(RLIMIT_AS, p.address_space) != 0 ||
        raw_prlimit(RLIMIT_FSIZE, p.file_size) != 0)
        child_fail(sfd, errno);
    if (p.has_id) {
        // Raw system calls: the child has one thread, and glibc's wrappers
        // would signal threads that no longer exist here.
        if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0 ||
            syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0)
            child_fail(sfd, errno);
        // Make sure the way back to root is closed.
        if (syscall(SYS_setresuid, 0, 0, 0) == 0) child_fail(sfd, EPERM);
    }
    int err = ENOENT;
    for (const char* candidate : p.candidate_ptrs) {
        execve(candidate, p.args.data(), p.env);
        // As execvp: a candidate that is not there lets the search go on;
        // one that is there but cannot run is remembered.
        if (errno == EACCES) {
            err = EACCES;
        } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
                   errno != ETIMEDOUT && errno != ELOOP && errno != ENAMETOOLONG) {
            err = errno;
            break;
        }
    }
    child_fail(sfd, err);
}

// The process groups of the children running now, for the signal handler;
// a slot each, so children of several threads are all found.
constexpr int kSlots = 64;
std::atomic<pid_t> g_groups[kSlots];

int claim_slot(pid_t group) {
    for (int i = 0; i < kSlots; ++i) {
        pid_t free_slot = 0;
        if (g_groups[i].compare_exchange_strong(free_slot, group)) return i;
    }
    return -1;
}

}  // namespace

Child::~Child() {
    if (pid_ > 0) {
        kill_group();
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (slot_ >= 0) g_groups[slot_].store(0);
}

void Child::kill_group() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
}

bool Child::start(const std::vector<std::string>& argv, const Options& options) {
    result_ = Result{};
    options_ = options;
    pumped_ = false;
    start_s_ = now_s();
    if (argv.empty() || argv[0].empty()) {
        result_.error = qvcommon::text(qvcommon::Msg::ChildEmptyCommand);
        pumped_ = true;
        return false;
    }
    if (options.run_as && options.run_as->uid == 0) {
        result_.error = qvcommon::text(qvcommon::Msg::ChildNoAccount);
        pumped_ = true;
        return false;
    }
    const double deadline = options.deadline_s > 0 ? options.deadline_s : command_timeout();
    end_s_ = start_s_ + deadline;
    tag_ = base_name(argv[0]);

    Pipe out, err, status;
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if ((options.capture && !out.open()) || !err.open() || !status.open() || !devnull.valid()) {
        result_.error = std::string(qvcommon::text(qvcommon::Msg::ChildPipeFailed)) + strerror(errno);
        pumped_ = true;
        return false;
    }
    Prepared p;
    p.candidates = candidates_for(argv[0]);
    for (const auto& c : p.candidates) p.candidate_ptrs.push_back(c.c_str());
    for (const auto& a : argv) p.args.push_back(const_cast<char*>(a.c_str()));
    p.args.push_back(nullptr);
    p.env = environ;
    p.devnull = devnull.get();
    p.out = options.capture ? out.write.get() : devnull.get();
    p.err = err.write.get();
    p.status = status.write.get();
    if (options.run_as) {
        p.has_id = true;
        p.uid = options.run_as->uid;
        p.gid = options.run_as->gid;
    }
    const rlim_t cpu = static_cast<rlim_t>(std::ceil(deadline));
    p.cpu = {cpu, cpu + 5};
    p.address_space = {kAddressSpaceLimit, kAddressSpaceLimit};
    p.file_size = {kFileSizeLimit, kFileSizeLimit};
    struct rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    p.max_fd = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > (1u << 20)
                   ? (1u << 20)
                   : static_cast<unsigned int>(files.rlim_cur);

    // No signal reaches the child before it has put back the default
    // dispositions, and SIGTERM waits until the child's group is on record:
    // a cancelled job must not miss a child started just then.
    sigset_t all, saved_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_mask);
    pid_t pid = fork();
    if (pid == 0) exec_child(p);
    if (pid < 0) {
        pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
        result_.error = std::string(qvcommon::text(qvcommon::Msg::ChildForkFailed)) + strerror(errno);
        pumped_ = true;
        return false;
    }
    // Also here: the group must exist before anyone signals it.
    setpgid(pid, pid);
    pid_ = pid;
    slot_ = claim_slot(pid);
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    out.write.reset();
    err.write.reset();
    status.write.reset();
    out_ = std::move(out.read);
    err_ = std::move(err.read);
    pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

    // exec succeeded when the status pipe closes without a word; a child
    // that never gets there is bounded by the deadline like any other.
    int exec_errno = 0;
    for (;;) {
        double left = end_s_ - now_s();
        if (left <= 0) {
            kill_group();
            result_.timed_out = true;
            break;
        }
        pollfd pfd{status.read.get(), POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(std::min(left * 1000.0 + 1, 1000.0)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t got = ::read(status.read.get(), &exec_errno, sizeof exec_errno);
        if (got < 0 && errno == EINTR) continue;
        if (got == static_cast<ssize_t>(sizeof exec_errno)) {
            result_.error = strerror(exec_errno);
        } else {
            result_.started = true;
        }
        break;
    }
    if (!result_.started) {
        kill_group();
        wait_exit();
        pumped_ = true;
        return false;
    }
    return true;
}

void Child::read_ready(UniqueFd& fd, bool is_output) {
    char buf[65536];
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
        if (errno != EINTR && errno != EAGAIN) fd.reset();
        return;
    }
    if (r == 0) {
        fd.reset();
        return;
    }
    const size_t len = static_cast<size_t>(r);
    if (is_output) {
        size_t room = options_.output_cap > result_.output.size() ? options_.output_cap - result_.output.size() : 0;
        if (len > room) result_.output_cut = true;
        result_.output.append(buf, std::min(room, len));
        return;
    }
    // Lines of the child's standard error go to the log as debug lines:
    // masked by the log writer and behind a prefix of ours, so a document
    // that makes Ghostscript print "STATE: …" cannot speak to the scheduler.
    size_t room = kErrorKeep > result_.diagnostics.size() ? kErrorKeep - result_.diagnostics.size() : 0;
    result_.diagnostics.append(buf, std::min(room, len));
    for (size_t i = 0; i < len; ++i) {
        if (buf[i] == '\n') {
            if (!pending_err_.empty()) qvlog::err(qvcommon::text(qvcommon::Msg::ChildDiagnostic) + tag_ + ": " + pending_err_);
            pending_err_.clear();
        } else if (pending_err_.size() < 1024) {
            pending_err_ += buf[i];
        }
    }
}

// What is in the pipes now, without waiting: the child has ended, and a
// grandchild that still holds them open does not hold us.
void Child::drain() {
    for (UniqueFd* fd : {&out_, &err_}) {
        if (!fd->valid()) continue;
        int flags = fcntl(fd->get(), F_GETFL);
        fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK);
        // Bounded: a process outside the group could write for ever.
        for (int reads = 0; fd->valid() && reads < 256; ++reads) {
            pollfd pfd{fd->get(), POLLIN, 0};
            if (poll(&pfd, 1, 0) <= 0) break;
            read_ready(*fd, fd == &out_);
        }
        fd->reset();
    }
}

// Reaps the child (whose group was killed or which has ended).
void Child::wait_exit() {
    if (pid_ <= 0) return;
    while (waitpid(pid_, &status_word_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (slot_ >= 0) g_groups[slot_].store(0);
    slot_ = -1;
}

void Child::pump() {
    if (pumped_) return;
    pumped_ = true;
    bool exited = false;
    while (!exited) {
        double left = end_s_ - now_s();
        if (left <= 0) {
            kill_group();
            result_.timed_out = true;
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        int out_i = -1, err_i = -1, pid_i = -1;
        if (out_.valid()) {
            out_i = static_cast<int>(n);
            fds[n++] = {out_.get(), POLLIN, 0};
        }
        if (err_.valid()) {
            err_i = static_cast<int>(n);
            fds[n++] = {err_.get(), POLLIN, 0};
        }
        if (pidfd_.valid()) {
            pid_i = static_cast<int>(n);
            fds[n++] = {pidfd_.get(), POLLIN, 0};
        }
        // Without a pidfd (old kernels) look at the child every 50 ms.
        int wait_ms = static_cast<int>(std::min(left * 1000.0 + 1, pidfd_.valid() ? 1000.0 : 50.0));
        int ready = poll(fds, n, wait_ms);
        if (ready < 0 && errno != EINTR) {
            kill_group();
            break;
        }
        if (ready > 0) {
            if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) read_ready(out_, true);
            if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) read_ready(err_, false);
        }
        if (pid_i >= 0) {
            exited = ready > 0 && (fds[pid_i].revents & POLLIN);
        } else {
            // Looked at, not reaped: the group stays ours to kill until then.
            siginfo_t info{};
            exited = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == pid_;
        }
    }
    // The child has ended or was killed; whatever it wrote is in the pipes.
    // A grandchild left behind goes with its group, while the group's id is
    // still held by the unreaped child.
    if (exited) drain();
    kill_group();
    wait_exit();
    drain();
}

Result Child::reap() {
    pump();
    if (!pending_err_.empty()) qvlog::err(qvcommon::text(qvcommon::Msg::ChildDiagnostic) + tag_ + ": " + pending_err_);
    pending_err_.clear();
    result_.seconds = now_s() - start_s_;
    if (result_.started) {
        if (WIFEXITED(status_word_)) {
            result_.exit_code = WEXITSTATUS(status_word_);
        } else if (WIFSIGNALED(status_word_) && !result_.timed_out) {
            result_.term_signal = WTERMSIG(status_word_);
        }
    }
    return std::move(result_);
}

Result run(const std::vector<std::string>& argv, const Options& options) {
    Child child;
    child.start(argv, options);
    child.pump();
    return child.reap();
}

void kill_running_child() {
    for (auto& slot : g_groups) {
        pid_t group = slot.load();
        if (group > 0) {
            kill(-group, SIGKILL);
            kill(group, SIGKILL);
        }
    }
}

}  // namespace qvchild
