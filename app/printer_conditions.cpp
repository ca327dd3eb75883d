/*
 * Lets a job wait out a condition at the printer: wait_until_ready sleeps each interval, then asks
 * the printer over a new connection whether it can take a task, and returns once it can, or once
 * the job is cancelled or the application stops.
 */
#include "printer_conditions.h"

#include <time.h>

#include <memory>

#include "job_turns.h"
#include "printer_reasons.h"

namespace qvapp {
namespace {

bool keep_waiting(pappl_job_t* job) {
    return !papplJobIsCanceled(job) && !stopping() &&
           papplSystemIsRunning(papplPrinterGetSystem(papplJobGetPrinter(job)));
}

// Sleeps up to `seconds` in short steps while the job keeps waiting.
void pause_while_waiting(pappl_job_t* job, double seconds) {
    // Whole tenth-second steps: an interval of 10 s gives 100 sleeps of 100 ms, so a cancel or
    // stop is noticed within about 0.1 s; an interval below 0.1 s gives no sleep at all.
    const int steps = static_cast<int>(seconds * 10);
    for (int i = 0; i < steps && keep_waiting(job); ++i) {
        timespec step{0, 100 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

// One machine-state exchange; false when the printer cannot be reached.
bool ask_printer(const qvjob::DeviceAddress& uri, bool* can_take_task) {
    std::unique_ptr<QVTComuClient> client = qvjob::make_client(uri);
    if (client->connect_device() < 0) return false;
    client->query_dev_state();
    *can_take_task = client->can_machine_dotask();
    return true;
}

}  // namespace

bool is_printer_condition(pappl_preason_t reason) {
    // A reason counts only when every bit it carries lies inside kTaskConditionReasons; NONE,
    // OTHER, or a mix with any bit outside that set does not.
    return reason != PAPPL_PREASON_NONE && reason != PAPPL_PREASON_OTHER && (reason & kTaskConditionReasons) == reason;
}

void show_printer_condition(pappl_printer_t* printer, pappl_preason_t reason) {
    papplPrinterSetReasons(printer, reason, static_cast<pappl_preason_t>(kTaskConditionReasons & ~reason));
}

ReadyWait wait_until_ready(pappl_job_t* job, const qvjob::DeviceAddress& uri, double interval) {
    pappl_printer_t* printer = papplJobGetPrinter(job);
    for (;;) {
        pause_while_waiting(job, interval);
        // Cancel is tested before stop, so a job cancelled while the application stops reports
        // Cancelled.
        if (papplJobIsCanceled(job)) return ReadyWait::Cancelled;
        if (stopping() || !papplSystemIsRunning(papplPrinterGetSystem(printer))) return ReadyWait::Stopping;
        bool ready = false;
        if (!ask_printer(uri, &ready)) {
            papplPrinterSetReasons(printer, PAPPL_PREASON_OFFLINE, PAPPL_PREASON_NONE);
            papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "The printer does not answer its machine-state query.");
            continue;
        }
        papplPrinterSetReasons(printer, PAPPL_PREASON_NONE, PAPPL_PREASON_OFFLINE);
        if (ready) return ReadyWait::Ready;
        papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "The printer cannot take a task yet.");
    }
}

}  // namespace qvapp
