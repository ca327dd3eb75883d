#include "job_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "common/child_process.h"
#include "common/io.h"
#include "common/unique_fd.h"

namespace qvapp {
namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

JobDir::JobDir(const std::string& parent, const std::string& tag) {
    // The tools' account must be able to reach the directory: the spool
    // directory is the server's own and closed, so theirs goes where
    // everybody may pass (and nobody else may look inside).
    const auto tools = qvchild::tool_identity();
    std::string base = parent;
    if (base.empty() || tools) {
        const char* tmp = getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = base + "/" + tag + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return;  // mkdtemp makes it 0700
    path_ = buffer.data();
    // The document tools run as the unprivileged account when we are root:
    // the directory is theirs, still closed to everybody else.
    if (tools) {
        if (chown(path_.c_str(), tools->uid, tools->gid) != 0) {
            remove_tree(path_);
            path_.clear();
        }
    }
}

JobDir::~JobDir() {
    if (!path_.empty()) remove_tree(path_);
}

void remove_tree(const std::string& path) {
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool place_copy(const std::string& source, const std::string& destination) {
    // A link would hand the spooler's own file to the tools' account.
    const auto tools = qvchild::tool_identity();
    if (!tools && link(source.c_str(), destination.c_str()) == 0) return true;
    UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return false;
    UniqueFd out(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) return false;
    if (tools && fchown(out.get(), tools->uid, tools->gid) != 0) return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!write_all(out.get(), buffer, static_cast<size_t>(n))) return false;
    }
    return ::close(out.release()) == 0;
}

}  // namespace qvapp
