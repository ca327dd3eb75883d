#pragma once
// Copying the job's document into its private job directory.
#include <string>

// 0 when the directory exists afterwards (creating missing parents with the
// parent's mode and owner), 1 when it cannot be made or is not safe to use.
// Trailing '/' characters are removed from `path`.
int create_dir(std::string& path);
// Copies standard input to `path`; 0 on success, non-zero when the copy is
// incomplete (cannot open, read or write error, disk full).
int writefilefromstdin(std::string path);
// Copies `source` to `destination` with cp; 0 on success, non-zero when the
// source is missing or cp fails.
int writefilefromfile(std::string source, std::string destination);

// True for a job id the scheduler can have given: a plain decimal number.
bool is_plain_job_id(const std::string& id);
// "/tmp/qvback/" + id, and the spool file inside it.
std::string job_directory(const std::string& id);
std::string spool_file(const std::string& id);
// The scheduler's own spool file of the job's first document.
std::string tiff_spool_path(const std::string& id);
