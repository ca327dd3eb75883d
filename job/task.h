#pragma once
// Sending a prepared document to the printer and following its task to its
// end: one state query a second, a cancel between two whole exchanges. The
// backend and the printer application follow tasks the same way and differ
// only in whom they tell, which the observer decides.
#include <string>

#include "common/job_settings.h"
#include "protocol/comu_client.h"

namespace qvjob {

// What the job's side provides while a task runs.
class TaskObserver {
public:
    virtual ~TaskObserver() = default;
    // Asked before each state query: true once the job is to be cancelled.
    virtual bool cancel_requested() = 0;
    // The printer took the job as task `task_id`.
    virtual void task_accepted(const std::string& task_id) = 0;
    // Each state the printer reports for the task, in order.
    virtual void task_state(const TaskState& state) = 0;
    // Waits up to `seconds` between two queries, returning early once a
    // cancel is requested.
    virtual void pause(double seconds) = 0;
    // Asked before each state query: false to stop following the task
    // without cancelling it (the program is stopping).
    virtual bool keep_following() { return true; }
};

struct TaskOutcome {
    enum Kind {
        Finished,            // the printer reported "FINISHED"
        Cancelled,           // we cancelled the task (see cancel_*)
        CancelledAtPrinter,  // the printer reported "CANCELED"
        Suspended,           // the printer reported "SUSPENDED"
        TaskError,           // the printer reported "ERROR"; state.cause says why
        NotSent,             // the print request could not be written
        Refused,             // the printer refused the print request (refusal)
        NoTaskId,            // no usable answer to the print request
        Lost,                // a state query or its answer failed
        Unprintable,         // the printer reported an empty state
        Abandoned,           // the observer stopped following the task
    };
    Kind kind = Lost;
    std::string task_id;
    TaskState state;   // the last state the printer reported
    Refusal refusal;   // for Refused, or a refused state query (Lost)
    bool cancel_sent = false;      // Cancelled: the request reached the printer
    bool cancel_accepted = false;  // Cancelled: the printer agreed
    std::string cancel_text;       // Cancelled: the printer's answer text
    int polls = 0;

    bool finished() const { return kind == Finished; }
};

// Submits `path` with the ticket built from `settings` over a connected
// client and follows the task to its end. Each exchange is bounded by the
// transport's timeouts; between polls the observer's pause waits.
TaskOutcome run_task(QVTComuClient& client, const JobSettings& settings, const std::string& path,
                     TaskObserver& observer);

// Follows a task the printer already has (taken before a restart of the
// program) to its end, as run_task does once the printer took the document;
// nothing is sent again.
TaskOutcome follow_task(QVTComuClient& client, const std::string& task_id, TaskObserver& observer);

}  // namespace qvjob
