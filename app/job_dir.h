#pragma once
// A job's private working directory: made with mode 0700 under a parent
// directory, removed with everything in it when the owner goes, so that no
// document or derived file outlives its job.
#include <string>

namespace qvapp {

class JobDir {
public:
    // Makes "<parent>/<tag>-XXXXXX"; valid() tells whether that worked.
    JobDir(const std::string& parent, const std::string& tag);
    ~JobDir();
    JobDir(const JobDir&) = delete;
    JobDir& operator=(const JobDir&) = delete;

    bool valid() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // A path for `name` inside the directory.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Puts a copy of `source` at `destination` (a hard link when both are on one
// file system, else a byte copy); false when it cannot.
bool place_copy(const std::string& source, const std::string& destination);

// Removes a directory tree without following symbolic links.
void remove_tree(const std::string& path);

}  // namespace qvapp
