#pragma once
// Sending a prepared document to the printer and following its task, as the
// backend's job monitor does (one state query a second), but reporting to a
// job of the printer application instead of to the scheduler.
#include <string>

#include "common/option_map.h"
#include "protocol/comu_client.h"

namespace qvapp {

// What the job's side provides while a task runs.
class TaskObserver {
public:
    virtual ~TaskObserver() = default;
    // Asked before each state query: true once the job is to be cancelled.
    virtual bool cancel_requested() = 0;
    // The printer took the job as task `task_id`.
    virtual void task_accepted(const std::string& task_id) = 0;
    // Each state the printer reports for the task, in order.
    virtual void task_state(const std::string& state) = 0;
    // Waits up to `seconds`, returning early once a cancel is requested.
    virtual void pause(double seconds) = 0;
    // Asked before each state query: false to stop following the task
    // without cancelling it (the application is stopping).
    virtual bool keep_following() { return true; }
};

struct TaskOutcome {
    enum Kind {
        Finished,          // the printer reported "FINISHED"
        Cancelled,         // we cancelled the task (cancel_accepted says whether the printer agreed)
        CancelledAtPrinter,// the printer reported "CANCELED"
        Suspended,         // the printer reported "SUSPENDED"
        TaskError,         // the printer reported "ERROR"; error_cause holds its reason
        NotSent,           // the print request could not be written
        Refused,           // the printer refused the print request; message holds its text
        Lost,              // a state query or its answer failed
        Unprintable,       // the printer reported an empty state
        Abandoned,         // the observer stopped following the task
    };
    Kind kind = Lost;
    std::string task_id;
    std::string message;      // the printer's text, when it gave one
    std::string error_cause;  // for TaskError
    bool cancel_accepted = false;
    int polls = 0;
};

// Submits `path` with the ticket built from `options` over a connected
// client and follows the task to its end. Each exchange is bounded by the
// transport's timeouts; between polls the observer's pause waits.
TaskOutcome run_task(QVTComuClient& client, OptionMap options, const std::string& path, TaskObserver& observer);

// Follows a task the printer already has (taken before a restart) to its
// end, as run_task does after the submission; nothing is sent again.
TaskOutcome follow_task(QVTComuClient& client, const std::string& task_id, TaskObserver& observer);

}  // namespace qvapp
