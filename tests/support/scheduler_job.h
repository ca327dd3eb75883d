#pragma once
// The real qvback started as the scheduler starts it for a job: argv[0] is
// the device URI, then job id, user, title, copies and options; DEVICE_URI
// and PPD in the environment.
#include <string>

#include "process.h"

namespace qvtest {

// A job of one copy for the user "alice" to `uri`, with no PPD and nothing
// on standard input, given two minutes. Callers add the document
// (stdin_data, stdin_file or a seventh argument) and whatever else differs.
ProcSpec scheduler_job(const std::string& uri, const std::string& id, const std::string& title = "report.pdf",
                       const std::string& options = "");

// The backend started for a device search: argv[0] alone (the name it is
// installed under picks the brand), no DEVICE_URI nor PPD; a minute at most.
ProcSpec scheduler_listing(const std::string& argv0);

// The queue's own PPD, as shipped in the source tree.
std::string queue_ppd();

// Puts `dir` first on the job's PATH, so that stand-in tools there are
// found before the real ones.
void put_first_on_path(ProcSpec& spec, const std::string& dir);

// Writes the stand-in for the tool `name` into `dir`: a shell script
// running `body`.
bool write_stand_in(const std::string& dir, const std::string& name, const std::string& body);

// The body of a stand-in that takes `seconds` to do nothing, after leaving
// the file `mark` behind as the sign that it runs (the mark's directory must
// be writable by the account the tools run as: make_shared_temp_dir).
std::string slow_tool(const std::string& mark, int seconds);

}  // namespace qvtest
