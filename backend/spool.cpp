#include "backend/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/child_process.h"
#include "common/command_runner.h"
#include "common/io.h"
#include "common/log.h"
#include "backend/messages.h"
#include "common/numbers.h"
#include "common/shell.h"
#include "common/unique_fd.h"
#include "job/job_dir.h"

namespace {

constexpr size_t kBlock = 102400;
constexpr mode_t kRootMode = 0711;  // others may pass through, not list
constexpr mode_t kJobDirMode = 0700;
constexpr mode_t kJobFileMode = 0600;

// What the cleanup removes. Plain buffers and flags: the SIGTERM handler
// reads them.
char g_job_dir[4096];
char g_private_root[4096];
volatile sig_atomic_t g_have_files = 0;
volatile sig_atomic_t g_keep_files = 0;

bool store_path(char (&buf)[4096], const std::string& path) {
    if (path.size() >= sizeof buf) return false;
    memcpy(buf, path.c_str(), path.size() + 1);
    return true;
}

void remove_files_now() {
    if (g_job_dir[0]) qvjob::remove_tree_at(AT_FDCWD, g_job_dir, 0);
    if (g_private_root[0]) rmdir(g_private_root);
}

void cleanup_and_end(int signum) {
    // A tool still working on the document must not outlive the job (nor
    // write into the directory while it goes).
    qvchild::kill_running_child();
    if (g_have_files && !g_keep_files) remove_files_now();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signum, &dfl, nullptr);
    // Blocked while the handler runs; delivered, and fatal, on return.
    raise(signum);
}

// Sets exactly `mode` on the directory `path`, which must be a real
// directory owned by the backend's user.
bool set_dir_mode(const std::string& path, mode_t mode) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    return fd.valid() && fstat(fd.get(), &st) == 0 && st.st_uid == geteuid() &&
           ((st.st_mode & 07777) == mode || fchmod(fd.get(), mode) == 0);
}

// Why an existing kJobRoot cannot be used, or nullptr when it can. Anyone
// may create it in world-writable /tmp: only a real directory of root or of
// our own user keeps other users out of the job directories.
const char* root_problem(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return qvback::text(qvback::Msg::RootSymlink);
    if (!S_ISDIR(st.st_mode)) return qvback::text(qvback::Msg::RootNotDirectory);
    if (st.st_uid != geteuid() && st.st_uid != 0) return qvback::text(qvback::Msg::RootOtherOwner);
    // Root's, and we are not root: we cannot close it ourselves.
    if (st.st_uid != geteuid() && (st.st_mode & 022)) return qvback::text(qvback::Msg::RootWritable);
    return nullptr;
}

// A directory of our own for this job alone, when kJobRoot is taken.
std::string private_root(const char* why) {
    std::vector<std::string> parents;
    const char* tmpdir = getenv("TMPDIR");
    if (tmpdir && tmpdir[0] == '/') parents.push_back(tmpdir);
    parents.push_back("/tmp");
    for (const auto& parent : parents) {
        std::string name = parent + "/qvback-XXXXXX";
        std::vector<char> buf(name.begin(), name.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) continue;
        std::string path = buf.data();
        if (!store_path(g_private_root, path)) {
            rmdir(path.c_str());
            continue;
        }
        g_have_files = 1;
        set_dir_mode(path, kRootMode);
        qvlog::err(std::string(qvback::text(qvback::Msg::TagHnv)) + kJobRoot + qvback::text(qvback::Msg::RootIs) + why +
                   qvback::text(qvback::Msg::RootNotUsed) +
                   path);
        qvlog::out(qvback::text(qvback::Msg::DirectoryMade) + path);
        return path;
    }
    qvlog::err(std::string(qvback::text(qvback::Msg::TagHnv)) + kJobRoot + qvback::text(qvback::Msg::RootIs) + why +
               qvback::text(qvback::Msg::RootNoPrivate));
    return "";
}

// kJobRoot, made or checked, or a private directory instead; "" on failure.
std::string job_root() {
    std::string root = kJobRoot;
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st;
        if (lstat(kJobRoot, &st) == 0) {
            if (const char* why = root_problem(st)) return private_root(why);
            if (st.st_uid == geteuid() && !set_dir_mode(root, kRootMode))
                return private_root(qvback::text(qvback::Msg::RootNotOurs));
            return root;
        }
        if (errno != ENOENT) return private_root(qvback::text(qvback::Msg::RootNotAccessible));
        if (create_dir(root, kRootMode) == 0) return root;
        if (errno != EEXIST) return private_root(qvback::text(qvback::Msg::RootNotCreatable));
        // Made by someone else just now: look at what it is.
    }
    return private_root(qvback::text(qvback::Msg::RootChanging));
}

}  // namespace

const char kJobRoot[] = "/tmp/qvback";

bool is_plain_job_id(const std::string& id) {
    if (id.empty() || id.size() > 19) return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string tiff_spool_path(const std::string& id) {
    char digits[32];
    snprintf(digits, sizeof digits, "%05ld", leading_int(id));
    return std::string("/var/spool/cups/d") + digits + "-001";
}

int create_dir(std::string& path, mode_t mode) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (mkdir(path.c_str(), mode) != 0) {
        int saved = errno;
        if (saved != EEXIST) qvlog::out(qvback::text(qvback::Msg::DirectoryFailed) + path);
        errno = saved;
        return 1;
    }
    qvlog::out(qvback::text(qvback::Msg::DirectoryMade) + path);
    // mkdir applies the umask; the mode must not depend on it.
    if (!set_dir_mode(path, mode)) {
        qvlog::out(qvback::text(qvback::Msg::DirectoryOwnerFailed) + path);
        rmdir(path.c_str());
        errno = EPERM;
        return 1;
    }
    return 0;
}

std::string make_job_directory(const std::string& id) {
    const char* keep = getenv("QVBACK_KEEP_JOB_FILES");
    g_keep_files = keep && std::string(keep) == "1";
    const std::string root = job_root();
    if (root.empty()) return "";
    std::string dir = root + "/" + id;
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) {
        qvlog::err(qvback::text(qvback::Msg::RemovingLeftovers) + dir);
        if (!qvjob::remove_tree_at(AT_FDCWD, dir.c_str(), 0)) {
            qvlog::err(qvback::text(qvback::Msg::CannotRemoveLeftovers) + dir);
            return "";
        }
    }
    if (!store_path(g_job_dir, dir)) return "";
    g_have_files = 1;
    if (create_dir(dir, kJobDirMode) != 0) {
        if (errno == EEXIST) qvlog::out(qvback::text(qvback::Msg::DirectoryFailed) + dir);
        return "";
    }
    return dir;
}

void remove_job_files() {
    if (!g_have_files) return;
    if (g_keep_files) {
        qvlog::err(std::string(qvback::text(qvback::Msg::FilesKept)) +
                   (g_job_dir[0] ? g_job_dir : g_private_root));
        return;
    }
    remove_files_now();
    g_have_files = 0;
}

void install_cleanup_handler() {
    struct sigaction sa {};
    sa.sa_handler = cleanup_and_end;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
}

int writefilefromstdin(std::string path) {
    qvlog::err(qvback::text(qvback::Msg::InputBegin));
    // O_EXCL and O_NOFOLLOW: never write into a file or through a link that
    // someone left at the spool name.
    // Owned from the start by the account the tools run as, like every file
    // in the job directory.
    UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kJobFileMode));
    const auto tools = qvchild::tool_identity();
    if (!out.valid() || fchmod(out.get(), kJobFileMode) != 0 ||
        (tools && fchown(out.get(), tools->uid, tools->gid) != 0)) {
        qvlog::err(qvback::text(qvback::Msg::InputCannotOpen) + path);
        return 1;
    }
    std::vector<char> block(kBlock);
    for (;;) {
        size_t got = 0;
        while (got < kBlock) {
            ssize_t n = read(STDIN_FILENO, block.data() + got, kBlock - got);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                qvlog::err(qvback::text(qvback::Msg::InputReadFailed));
                return 1;
            }
            got += static_cast<size_t>(n);
        }
        if (!write_all(out.get(), block.data(), got)) {
            qvlog::err(qvback::text(qvback::Msg::InputWriteFailed) + path);
            return 1;
        }
        if (got < kBlock) break;  // end of input
    }
    if (close(out.release()) != 0) {
        qvlog::err(qvback::text(qvback::Msg::InputWriteFailed) + path);
        return 1;
    }
    qvlog::err(qvback::text(qvback::Msg::InputEnd));
    return 0;
}

int writefilefromfile(std::string source, std::string destination) {
    if (access(source.c_str(), R_OK) != 0) {
        qvlog::err(qvback::text(qvback::Msg::CannotReadDocument) + source);
        return 1;
    }
    // cp keeps the mode of a file that exists: make it private first, and
    // the unprivileged account's, as which cp runs (the user's document is
    // read with no more rights than the account's).
    UniqueFd made(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kJobFileMode));
    const auto tools = qvchild::tool_identity();
    if (!made.valid() || fchmod(made.get(), kJobFileMode) != 0 ||
        (tools && fchown(made.get(), tools->uid, tools->gid) != 0)) {
        qvlog::err(qvback::text(qvback::Msg::CannotOpenSpool) + destination);
        return 1;
    }
    made.reset();
    // A relative name that starts with '-' would read as an option of cp.
    const std::string from = source.compare(0, 1, "-") == 0 ? "./" + source : source;
    const ChildStatus status = qvcmd::run_command(qvcmd::Command("cp").quoted(from).quoted(destination));
    if (!child_succeeded(status)) {
        qvlog::err(qvback::text(qvback::Msg::CopyFailed) + source);
        qvlog::err(qvback::text(qvback::Msg::CopyStatus) + child_status_text(status));
        return 1;
    }
    return 0;
}
