/*
 * Builds, fills and removes a job's private working directory through directory descriptors, so no
 * path component is walked twice. The constructor opens or makes the shared base under TMPDIR, or
 * a private base when that name is not ours. It then creates "<tag>-<six characters>" in the base
 * with mkdirat and hands it to the tools' account when there is one. create_file and copy_in add
 * files relative to that descriptor. The destructor removes the tree and then any private base.
 * remove_tree_at reads entries with getdents64 into a stack buffer, so it needs no allocation.
 */
#include "job/job_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/child_process.h"
#include "common/io.h"

namespace qvjob {
namespace {

// Deeper than any job directory; bounds the removal's stack use.
constexpr int kMaxTreeDepth = 8;
// Search permission for group and others, so the tools' account can reach its directory by path
// without listing the base or creating in it.
constexpr mode_t kBaseMode = 0711;  // others may pass through, not list
constexpr mode_t kFileMode = 0600;

// Matches the record layout getdents64 fills. d_reclen is the step to the next record, and d_name
// is null-terminated.
struct Dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// True only for "." and ".."; ".x" and "..x" are ordinary names.
bool is_dot_entry(const char* name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

// Gives every entry of the open directory `fd` to uid:gid.
bool chown_entries(int fd, uid_t uid, gid_t gid) {
    // The descriptor is duplicated because closedir closes the one fdopendir took, which leaves
    // the caller's fd open. The loop goes on after a failed fchownat and reports false if any
    // failed.
    DIR* d = fdopendir(dup(fd));
    if (!d) return false;
    bool ok = true;
    while (const dirent* e = readdir(d)) {
        if (is_dot_entry(e->d_name)) continue;
        if (fchownat(fd, e->d_name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) ok = false;
    }
    closedir(d);
    return ok;
}

// The base directory, opened: a real directory of ours, closed to listing.
UniqueFd open_base(const std::string& base) {
    // mkdir's result is ignored because an existing base is fine. The checks after open decide: no
    // symbolic link as the last component, a directory, owned by our effective uid, and the mode
    // forced back to 0711.
    mkdir(base.c_str(), kBaseMode);
    UniqueFd fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return UniqueFd();
    if ((st.st_mode & 07777) != kBaseMode && fchmod(fd.get(), kBaseMode) != 0) return UniqueFd();
    return fd;
}

// The alphabet has 62 characters; sizeof minus one leaves out the terminator, so b % 62 picks one
// character per byte.
const char kNameChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string random_suffix() {
    unsigned char bytes[6];
    std::string suffix;
    // If getrandom does not fill all six bytes, rand() fills them instead.
    if (syscall(SYS_getrandom, bytes, sizeof bytes, 0) != static_cast<long>(sizeof bytes)) {
        for (auto& b : bytes) b = static_cast<unsigned char>(rand());
    }
    for (unsigned char b : bytes) suffix += kNameChars[b % (sizeof kNameChars - 1)];
    return suffix;
}

}  // namespace

bool remove_tree_at(int dirfd, const char* name, int depth) {
    // Without AT_REMOVEDIR, unlinkat removes files and symbolic links themselves. ENOENT counts as
    // done, and only EISDIR within the depth limit goes on to empty a directory.
    if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR || depth >= kMaxTreeDepth) return false;
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A directory that vanished after the failed unlink counts as removed.
    if (fd < 0) return errno == ENOENT;
    alignas(Dirent64) char buf[4096];
    // Reading on after removing entries may skip some, so each pass starts
    // again from the top until a pass removes nothing.
    for (bool removed = true; removed;) {
        removed = false;
        // Each pass rewinds to the first entry.
        if (lseek(fd, 0, SEEK_SET) < 0) break;
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const Dirent64* d = reinterpret_cast<const Dirent64*>(buf + off);
            // The offset moves before the dot check, so skipped records still advance the walk.
            off += d->d_reclen;
            if (is_dot_entry(d->d_name)) continue;
            if (remove_tree_at(fd, d->d_name, depth + 1)) removed = true;
        }
    }
    close(fd);
    // The final rmdir fails, giving false, while anything remains inside, such as a tree deeper
    // than kMaxTreeDepth.
    return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Only the directory and its direct entries change owner; the contents of subdirectories do not.
int give_job_files_to(const std::string& dir, uid_t uid, gid_t gid) {
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || fchown(fd.get(), uid, gid) != 0) return -1;
    return chown_entries(fd.get(), uid, gid) ? 0 : -1;
}

JobDirectory::JobDirectory(const std::string& base, const std::string& tag) {
    const char* tmp = getenv("TMPDIR");
    // TMPDIR is used only when it is absolute; TMPDIR="tmp" gives /tmp.
    const std::string top = tmp && tmp[0] == '/' ? tmp : "/tmp";
    std::string base_path = top + "/" + base;
    parent_ = open_base(base_path);
    if (!parent_.valid()) {
        // Somebody else's (another user's server, or planted): a base of
        // this job's own instead, removed with it.
        std::string pattern = base_path + "-XXXXXX";
        // mkdtemp rewrites the X's in place, so it needs a writable, null-terminated copy.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        top_.reset(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!top_.valid() || !mkdtemp(buffer.data())) return;
        base_path = buffer.data();
        // The base's name is kept relative to top_, so "<top>/<base>-Ab12Cd" stores
        // "<base>-Ab12Cd" for the destructor's unlinkat.
        own_base_ = base_path.substr(top.size() + 1);
        parent_ = open_base(base_path);
        // The just-made base is removed and own_base_ cleared, so the destructor does not try
        // again.
        if (!parent_.valid()) {
            unlinkat(top_.get(), own_base_.c_str(), AT_REMOVEDIR);
            own_base_.clear();
            return;
        }
    }
    // Up to 16 names. EEXIST retries with a new suffix, while any other error gives up and leaves
    // dir_ invalid.
    for (int attempt = 0; attempt < 16 && !dir_.valid(); ++attempt) {
        const std::string name = tag + "-" + random_suffix();
        if (mkdirat(parent_.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return;
        }
        UniqueFd dir(openat(parent_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.valid()) {
            remove_tree_at(parent_.get(), name.c_str());
            return;
        }
        // name_ and path_ are set only once the directory is open, so the destructor removes only
        // what was made here.
        name_ = name;
        path_ = base_path + "/" + name;
        dir_ = std::move(dir);
    }
    if (!dir_.valid()) return;
    // The document tools run as the unprivileged account when we are root:
    // the directory is theirs, still closed to everybody else.
    if (fchmod(dir_.get(), 0700) != 0) {
        dir_.reset();
    } else if (const auto tools = qvchild::tool_identity()) {
        if (fchown(dir_.get(), tools->uid, tools->gid) != 0) dir_.reset();
    }
    if (!dir_.valid()) {
        // name_ stays set, and the destructor's second removal finds ENOENT, which counts as done.
        remove_tree_at(parent_.get(), name_.c_str());
        path_.clear();
    }
}

JobDirectory::~JobDirectory() {
    // The job directory goes first, because the private base can be removed only once it is empty.
    if (parent_.valid() && !name_.empty()) remove_tree_at(parent_.get(), name_.c_str());
    if (top_.valid() && !own_base_.empty()) unlinkat(top_.get(), own_base_.c_str(), AT_REMOVEDIR);
}

UniqueFd JobDirectory::create_file(const std::string& name) {
    // A '/' is refused so every file lands directly in the directory; O_EXCL with O_NOFOLLOW
    // refuses an existing file or link.
    if (!dir_.valid() || name.empty() || name.find('/') != std::string::npos) return UniqueFd();
    UniqueFd fd(openat(dir_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd.valid()) return fd;
    const auto tools = qvchild::tool_identity();
    // fchmod sets exactly 0600 whatever the umask did at creation. On any failure the new file is
    // unlinked and -1 returned.
    if (fchmod(fd.get(), kFileMode) != 0 || (tools && fchown(fd.get(), tools->uid, tools->gid) != 0)) {
        unlinkat(dir_.get(), name.c_str(), 0);
        return UniqueFd();
    }
    return fd;
}

bool JobDirectory::copy_in(const std::string& source, const std::string& name) {
    UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return false;
    UniqueFd out = create_file(name);
    if (!out.valid()) return false;
    std::vector<char> buffer(65536);
    for (;;) {
        ssize_t n = read(in.get(), buffer.data(), buffer.size());
        // EINTR retries the read; any other error returns false, and the partial file stays until
        // the directory is removed.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!write_all(out.get(), buffer.data(), static_cast<size_t>(n))) return false;
    }
    // release hands the descriptor out so it is closed once, and close's result is part of the
    // success.
    return ::close(out.release()) == 0;
}

}  // namespace qvjob
