#pragma once
// Where the driver's own lines (the libraries' traces, in the backend's
// status-line wording) go in the printer application: a job's lines to that
// job's log, with its id, and what no job says to the server's log, both at
// debug level. The server's standard error, i.e. the journal, never sees
// them unless the administrator asks for debug logging.
#include <pappl/pappl.h>

#include <string>

#include "common/log.h"

namespace qvapp {

class DriverLog : public qvlog::Sink {
public:
    explicit DriverLog(pappl_system_t* system) : system_(system) {}
    explicit DriverLog(pappl_job_t* job) : job_(job) {}
    void line(Stream stream, const std::string& text) override;

private:
    pappl_system_t* system_ = nullptr;
    pappl_job_t* job_ = nullptr;
};

// The job's log for the lines of the calling thread while it works on the
// job (PAPPL runs each job's callbacks on that job's thread).
class JobLogScope {
public:
    explicit JobLogScope(pappl_job_t* job) : log_(job), scope_(&log_) {}

private:
    DriverLog log_;
    qvlog::ScopedSink scope_;
};

// Sends every other thread's driver lines to the server's log.
void log_driver_lines_to(pappl_system_t* system);

}  // namespace qvapp
