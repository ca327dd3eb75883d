#pragma once
// What a job needs to survive a restart of the application.
//
// PAPPL keeps a job's state, attributes and document across a restart, but a
// job saved as pending or processing is never started again, and a
// processing one cannot even be cancelled. Before PAPPL reads its state file
// such jobs are turned into held jobs, which the application releases one at
// a time once it runs.
//
// A job whose document the printer has already taken must not be sent
// twice: the printer's task id is written to a small file of the job's own
// (in the spool directory, beside PAPPL's files) as soon as the printer
// answers, and removed when the job ends. A job that starts with such a file
// follows that task to its end instead of sending its document again.
#include <string>
#include <utility>
#include <vector>

namespace qvapp {

struct RestoredJob {
    int printer_id = 0;
    int job_id = 0;
};

// Rewrites the text of a PAPPL state file: jobs saved as pending (3) or
// processing (5) become held (4). The jobs changed are appended to *changed.
std::string hold_interrupted_jobs(const std::string& state_text, std::vector<RestoredJob>* changed);

// Applies hold_interrupted_jobs to the file at `path` (replaced atomically);
// the jobs changed. Nothing happens to a file that cannot be read.
std::vector<RestoredJob> hold_interrupted_jobs_in(const std::string& path);

// The task journal of one job, in `directory`.
class TaskJournal {
public:
    TaskJournal(const std::string& directory, int printer_id, int job_id);
    // The task id recorded for the job, or "".
    std::string read() const;
    // Records the task id (written to a temporary file, flushed and renamed
    // into place); false when it could not be stored.
    bool write(const std::string& task_id) const;
    void remove() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace qvapp
