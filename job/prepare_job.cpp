#include "job/prepare_job.h"

#include "common/command_runner.h"
#include "common/log.h"
#include "job/messages.h"

namespace qvjob {
Preparation prepare_job(const JobSettings& settings, std::string& path) {
    Preparation preparation;
    preparation.result = prepare_document(settings, path);
    const PrepareResult& result = preparation.result;
    if (!result.sendable()) {
        qvlog::err(text(Msg::NothingSent) + std::string(prepare_stage_name(result.stopped)) + " failed for " + path);
        preparation.verdict = Preparation::Unsendable;
        return preparation;
    }
    // After a failed image conversion, landscape detection or resolution
    // pass the document as it stands is still whole.
    if (!result.ok())
        qvlog::err(text(Msg::StageFailed) + std::string(prepare_stage_name(result.failed)) + ": " + path);
    // Tools past the job's time budget cancel the job (its line is out).
    if (qvcmd::command_timed_out()) preparation.verdict = Preparation::TimedOut;
    return preparation;
}

}  // namespace qvjob
