#include "scheduler_job.h"

#include <sys/stat.h>

#include <cstdlib>

namespace qvtest {

ProcSpec scheduler_job(const std::string& uri, const std::string& id, const std::string& title,
                       const std::string& options) {
    ProcSpec spec;
    spec.exe = QVBACK_PATH;
    spec.argv = {uri, id, "alice", title, "1", options};
    spec.env["DEVICE_URI"] = uri;
    // nullopt removes any PPD inherited from the test's environment.
    spec.env["PPD"] = std::nullopt;
    spec.timeout_s = 120;
    return spec;
}

ProcSpec scheduler_listing(const std::string& argv0) {
    ProcSpec spec;
    spec.exe = QVBACK_PATH;
    spec.argv = {argv0};
    spec.env["DEVICE_URI"] = std::nullopt;
    spec.env["PPD"] = std::nullopt;
    spec.timeout_s = 60;
    return spec;
}

std::string queue_ppd() { return std::string(QV_SOURCE_DIR) + "/ppd/qvback.ppd"; }

void put_first_on_path(ProcSpec& spec, const std::string& dir) {
    const char* path = std::getenv("PATH");
    // Without PATH the fallback is used: dir /x gives /x:/usr/bin:/bin.
    spec.env["PATH"] = dir + ":" + (path ? path : "/usr/bin:/bin");
}

}  // namespace qvtest

namespace qvtest {

bool write_stand_in(const std::string& dir, const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name;
    return write_file(path, "#!/bin/sh\n" + body + "\n") && chmod(path.c_str(), 0755) == 0;
}

std::string slow_tool(const std::string& mark, int seconds) {
    // slow_tool("/s/m", 3) gives ": > '/s/m'" and then "sleep 3"; the colon command with a
    // redirection creates or empties the mark.
    return ": > '" + mark + "'\nsleep " + std::to_string(seconds);
}

}  // namespace qvtest
