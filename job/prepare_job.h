#pragma once
// Preparing a job's document and deciding whether what came out may be
// sent: a half-prepared document prints the wrong pages or sizes, and one
// the tools could not read prints blank sheets, both reported as printed.
#include <string>

#include "common/option_map.h"
#include "prepare/prepare.h"

namespace qvjob {

struct Preparation {
    enum Verdict {
        Send,       // the document at the working path is fit to send
        Unsendable, // a stage stopped the job (result.stopped says which)
        TimedOut,   // a tool ran past its deadline
    };
    Verdict verdict = Send;
    PrepareResult result;
};

// Runs the preparation on `path` (which then names the prepared document)
// and judges it. The reasons are in the trace lines it writes.
Preparation prepare_job(OptionMap& options, std::string& path);

}  // namespace qvjob
