#pragma once
// The job's private directory, copying the job's document into it, and
// removing it again when the job ends.
#include <sys/types.h>

#include <string>

// Where job directories live while that directory can be trusted.
extern const char kJobRoot[];

// Creates the one directory `path` with exactly `mode` (the umask does not
// apply) and announces it on standard output. 0 when made, 1 when not
// (including a path that already exists). Trailing '/' characters are
// removed from `path`.
int create_dir(std::string& path, mode_t mode);

// Makes the job directory for `id` (a plain job id) and returns its path, or
// "" after a message when that cannot be done.
// - The directory lies in kJobRoot when that is a real directory of root or
//   of the backend's own user (kept at 0711: only its owner may list it or
//   add to it). Anything else there (another user's directory, a symbolic
//   link, a plain file) is never written through: the job gets a private
//   directory made with mkdtemp under TMPDIR or /tmp, and an ALERT line says
//   so.
// - Leftovers of an earlier run with the same job id are removed first.
// - The job directory is 0700 and owned by the backend's user; files in it
//   are made 0600. When the document tools run as an unprivileged account,
//   the caller gives the directory to it (give_job_files_to) before
//   anything is copied in.
// From here on remove_job_files() and the SIGTERM handler of
// install_cleanup_handler() know what to remove.
std::string make_job_directory(const std::string& id);

// Removes the job directory (and the private directory above it, if one was
// made) unless QVBACK_KEEP_JOB_FILES=1, which keeps them for diagnosis and
// says where they are. Does nothing when there is nothing to remove.
void remove_job_files();

// SIGTERM outside the printer exchange: removes the job files as
// remove_job_files() would and then ends the process by the signal's
// default action, as before the handler existed.
void install_cleanup_handler();

// Copies standard input to `path` (0600, and the document tools' account's
// when they run as one); 0 on success, non-zero when the copy is incomplete
// (cannot open, read or write error, disk full).
int writefilefromstdin(std::string path);
// Copies `source` to `destination` with cp, run as the document tools run
// (qvcmd::run_command: no shell, the unprivileged account when we are root);
// 0 on success, non-zero when the source is missing or cp fails. The
// destination's directory must be usable by that account
// (give_job_files_to).
int writefilefromfile(std::string source, std::string destination);

// True for a job id the scheduler can have given: a plain decimal number.
bool is_plain_job_id(const std::string& id);
// The scheduler's own spool file of the job's first document.
std::string tiff_spool_path(const std::string& id);
