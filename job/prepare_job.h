#pragma once
// Preparing a job's document and deciding whether what came out may be
// sent: a half-prepared document prints the wrong pages or sizes, and one
// the tools could not read prints blank sheets, both reported as printed.
#include <string>

#include "prepare/prepare.h"

namespace qvjob {

struct Preparation {
    enum Verdict {
        Send,       // the document at the working path is fit to send
        Unsendable, // a stage stopped the job (result.stopped says which)
        TimedOut,   // the job's tools ran out of their time budget
    };
    Verdict verdict = Send;
    PrepareResult result;
};

// Runs the preparation on `path` (which then names the prepared document)
// and judges it. The reasons are in the trace lines it writes. What the
// preparation found out about the document (result.landscape) is for the
// caller to carry into the settings the ticket reads.
Preparation prepare_job(const JobSettings& settings, std::string& path);

}  // namespace qvjob
