#include "driver_log.h"

namespace qvapp {

void DriverLog::line(Stream, const std::string& text) {
    if (job_)
        papplLogJob(job_, PAPPL_LOGLEVEL_DEBUG, "%s", text.c_str());
    else
        papplLog(system_, PAPPL_LOGLEVEL_DEBUG, "%s", text.c_str());
}

void log_driver_lines_to(pappl_system_t* system) {
    // One server per process, set up before its threads start.
    static DriverLog server_log(system);
    qvlog::set_process_sink(&server_log);
}

}  // namespace qvapp
