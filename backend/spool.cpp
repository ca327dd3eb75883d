#include "backend/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/io.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/shell.h"
#include "common/unique_fd.h"

namespace {

constexpr size_t kBlock = 102400;

// The job directory lives in world-writable /tmp. A directory (or symlink)
// planted there by another user could redirect a root backend's writes, so
// an existing directory is used only if it is a real directory owned by us
// or by root.
bool safe_existing_dir(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        qvlog::err("ALERT: alert qvback [HNV] refusing symlink in place of directory: " + path);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        qvlog::err("ALERT: alert qvback [HNV] refusing directory owned by another user: " + path);
        return false;
    }
    return true;
}

}  // namespace

bool is_plain_job_id(const std::string& id) {
    if (id.empty() || id.size() > 19) return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string job_directory(const std::string& id) { return "/tmp/qvback/" + id; }
std::string spool_file(const std::string& id) { return job_directory(id) + "/" + id; }

std::string tiff_spool_path(const std::string& id) {
    char digits[32];
    snprintf(digits, sizeof digits, "%05ld", leading_int(id));
    return std::string("/var/spool/cups/d") + digits + "-001";
}

int create_dir(std::string& path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && path == "/") return 0;
        if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return safe_existing_dir(path, st) ? 0 : 1;
    }
    std::string parent = path;
    size_t slash = parent.rfind('/');
    if (slash == std::string::npos) return 1;  // only absolute paths
    parent.resize(slash == 0 ? 1 : slash);
    if (create_dir(parent) != 0) return 1;
    struct stat parent_st;
    if (stat(parent.c_str(), &parent_st) != 0 ||
        mkdir(path.c_str(), parent_st.st_mode & 07777) != 0) {
        qvlog::out("创建目录失败: " + path);
        return 1;
    }
    qvlog::out("创建目录:" + path);
    if (chown(path.c_str(), parent_st.st_uid, parent_st.st_gid) != 0)
        qvlog::out("设置目录所属失败：" + path);
    return 0;
}

int writefilefromstdin(std::string path) {
    qvlog::err("ALERT: alert qvback [cin] begin: ");
    // O_NOFOLLOW: never write through a link someone left at the spool name.
    UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) {
        qvlog::err("ALERT: alert qvback [cin] cannot open spool file: " + path);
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
                qvlog::err("ALERT: alert qvback [cin] read error on standard input");
                return 1;
            }
            got += static_cast<size_t>(n);
        }
        if (!write_all(out.get(), block.data(), got)) {
            qvlog::err("ALERT: alert qvback [cin] write error (disk full?): " + path);
            return 1;
        }
        if (got < kBlock) break;  // end of input
    }
    if (close(out.release()) != 0) {
        qvlog::err("ALERT: alert qvback [cin] write error (disk full?): " + path);
        return 1;
    }
    qvlog::err("ALERT: alert qvback [cin] end: ");
    return 0;
}

int writefilefromfile(std::string source, std::string destination) {
    if (access(source.c_str(), R_OK) != 0) {
        qvlog::err("ALERT: alert qvback [HNV] cannot read document: " + source);
        return 1;
    }
    const ChildStatus status = run_shell("cp " + shell_quote(source) + " " + shell_quote(destination));
    if (!child_succeeded(status)) {
        qvlog::err("ALERT: alert qvback [HNV] cp failed for: " + source);
        qvlog::err("ALERT: alert qvback [HNV] cp " + child_status_text(status));
        return 1;
    }
    return 0;
}
