#pragma once
// The job ticket: the JSON text that tells the printer how to print.
#include <string>

#include "common/job_settings.h"

namespace qvticket {

// The ticket for a job's settings and the paper it goes on ("a4", …,
// "auto"); the binding edge also depends on the printer's model type, and
// the client entry names the host.
std::string ticket_text(const JobSettings& settings, const std::string& paper, const std::string& model_type,
                        const std::string& host);

}  // namespace qvticket
