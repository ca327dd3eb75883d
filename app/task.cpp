/*
 * Sends one document to the printer through the device client as a task, polls that task until it
 * settles, and reports through a TaskObserver. run_task sends the file and, once a task id comes
 * back, tells the observer before following it. follow_task can also start directly from an id
 * recorded earlier. Each pass checks for a cancel and whether to continue, makes one state query,
 * then waits a second through the observer.
 */
#include "task.h"

namespace qvapp {
namespace {

// How the device client hands back the cause of a task in state "ERROR".
const std::string kErrorPrefix = "打印出错，错误原因：";

}  // namespace

// NotSent when the file could not be sent. Refused when no task id came back, with whatever text
// the client left in task_id as the message.
TaskOutcome run_task(QVTComuClient& client, OptionMap options, const std::string& path, TaskObserver& observer) {
    TaskOutcome outcome;
    if (!client.print_file(path, options)) {
        outcome.kind = TaskOutcome::NotSent;
        return outcome;
    }
    std::string task_id;
    if (!client.get_print_response(task_id)) {
        outcome.kind = TaskOutcome::Refused;
        outcome.message = task_id;
        return outcome;
    }
    // The observer learns the id before the first poll.
    observer.task_accepted(task_id);
    return follow_task(client, task_id, observer);
}

TaskOutcome follow_task(QVTComuClient& client, const std::string& task_id, TaskObserver& observer) {
    TaskOutcome outcome;
    outcome.task_id = task_id;
    for (;;) {
        // A cancel goes out between two whole exchanges, never inside one.
        if (observer.cancel_requested()) {
            client.cancel_print_task(task_id);
            std::string text;
            // cancel_accepted is true only when get_cancel_response returns 0; the outcome is
            // Cancelled either way.
            outcome.cancel_accepted = client.get_cancel_response(text) == 0;
            outcome.kind = TaskOutcome::Cancelled;
            outcome.message = text;
            return outcome;
        }
        if (!observer.keep_following()) {
            outcome.kind = TaskOutcome::Abandoned;
            return outcome;
        }
        if (!client.query_print_state(task_id)) {
            outcome.kind = TaskOutcome::Lost;
            return outcome;
        }
        ++outcome.polls;
        std::string state;
        if (!client.get_state_query_response(state)) {
            // A failed query whose text starts with the prefix is TaskError with the cause after
            // it; any other failure is Lost, keeping the raw text.
            if (state.rfind(kErrorPrefix, 0) == 0) {
                outcome.kind = TaskOutcome::TaskError;
                outcome.error_cause = state.substr(kErrorPrefix.size());
            } else {
                outcome.kind = TaskOutcome::Lost;
                outcome.message = state;
            }
            return outcome;
        }
        observer.task_state(state);
        if (state == "FINISHED") {
            outcome.kind = TaskOutcome::Finished;
            return outcome;
        }
        if (state == "CANCELED") {
            outcome.kind = TaskOutcome::CancelledAtPrinter;
            return outcome;
        }
        if (state == "SUSPENDED") {
            outcome.kind = TaskOutcome::Suspended;
            return outcome;
        }
        // A successful query with an empty state ends as Unprintable.
        if (state.empty()) {
            outcome.kind = TaskOutcome::Unprintable;
            return outcome;
        }
        // Any other state is polled again after one second.
        observer.pause(1.0);
    }
}

}  // namespace qvapp
