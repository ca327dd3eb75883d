#pragma once
// A job's private working directory. The document tools run as an
// unprivileged account that owns the directory while they work in it, and
// that account must never be able to make root touch anything outside it:
// the directory is created, filled and removed through descriptors, no
// symbolic link is ever followed, and every file is created new.
#include <sys/types.h>

#include <string>

#include "common/unique_fd.h"

namespace qvjob {

// Removes `name` (relative to `dirfd`) and, for a directory, everything in
// it. Symbolic links are removed, never followed. Only system calls and no
// allocation: a signal handler may run it.
bool remove_tree_at(int dirfd, const char* name, int depth = 0);

// Hands the directory `dir` and every entry in it to uid:gid, without
// following symbolic links; the modes stay as they are. 0 on success, -1
// otherwise.
int give_job_files_to(const std::string& dir, uid_t uid, gid_t gid);

// A private directory "<base>/<tag>-XXXXXX" for one job of a long-running
// program, removed with everything in it when the owner goes. `base` is a
// directory of our own (0711, made when missing) inside TMPDIR or /tmp: the
// tools' account can pass through it but neither rename nor replace the
// job's directory, so the path root uses stays the one it made. Where that
// name is taken by somebody else, the job gets a base of its own
// ("<base>-XXXXXX"), removed with it.
class JobDirectory {
public:
    JobDirectory(const std::string& base, const std::string& tag);
    ~JobDirectory();
    JobDirectory(const JobDirectory&) = delete;
    JobDirectory& operator=(const JobDirectory&) = delete;

    bool valid() const { return dir_.valid(); }
    const std::string& path() const { return path_; }
    // The path of `name` inside the directory, for the tools.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Creates `name` inside (0600, the tools' account's when they run as
    // one), never through a link and never an existing file; -1 on failure.
    UniqueFd create_file(const std::string& name);
    // Copies `source` (opened as we are) to a new file `name`; false when
    // it cannot.
    bool copy_in(const std::string& source, const std::string& name);

private:
    UniqueFd top_;          // TMPDIR, when the job has a base of its own
    std::string own_base_;  // that base's name in it
    UniqueFd parent_;       // the base directory
    UniqueFd dir_;     // the job's directory itself
    std::string name_;
    std::string path_;
};

}  // namespace qvjob
