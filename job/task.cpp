/*
 * Drives one print task over a connected client. run_task sends the document and reads the print
 * answer. Once a task id comes back, it hands over to follow_task, which loops between state query
 * and answer until the printer reports an end state. Before each query the observer is asked about
 * a cancel or a stop; it also receives each state and paces the loop. Each return path sets
 * outcome.kind first.
 */
#include "job/task.h"

#include "common/log.h"
#include "job/messages.h"

namespace qvjob {
namespace {

// One cancel exchange: the request, and its answer only when the request
// went out (no answer can come for a request that never arrived).
void cancel_task(QVTComuClient& client, TaskOutcome& outcome) {
    // Kind is set first, so the outcome reads Cancelled even when the request never went out;
    // cancel_sent and cancel_accepted tell how far it got.
    outcome.kind = TaskOutcome::Cancelled;
    if (client.cancel_print_task(outcome.task_id) != 0) {
        qvlog::err(text(Msg::CancelNotSent) + outcome.task_id);
        return;
    }
    outcome.cancel_sent = true;
    const int answer = client.get_cancel_response(outcome.cancel_text);
    outcome.cancel_accepted = answer == 0;
    if (answer != 0)
        qvlog::err(text(Msg::CancelRefused) + outcome.cancel_text);
    else
        qvlog::err(text(Msg::Cancelled) + outcome.task_id);
}

}  // namespace

TaskOutcome run_task(QVTComuClient& client, const JobSettings& settings, const std::string& path,
                     TaskObserver& observer) {
    TaskOutcome outcome;
    // A failed write returns NotSent with the refusal untouched and no task id.
    if (!client.print_file(path, settings)) {
        qvlog::err(text(Msg::SendFailed));
        outcome.kind = TaskOutcome::NotSent;
        return outcome;
    }
    std::string task_id;
    if (!client.get_print_response(task_id, &outcome.refusal)) {
        qvlog::err(text(Msg::NoTask) + outcome.refusal.description);
        // refusal.refused separates a printer that said no from an answer that gave no task id.
        outcome.kind = outcome.refusal.refused ? TaskOutcome::Refused : TaskOutcome::NoTaskId;
        return outcome;
    }
    qvlog::err(text(Msg::TaskId) + task_id);
    // The observer learns the id before the first query, so it can keep it for a later
    // follow_task.
    observer.task_accepted(task_id);
    return follow_task(client, task_id, observer);
}

TaskOutcome follow_task(QVTComuClient& client, const std::string& task_id, TaskObserver& observer) {
    TaskOutcome outcome;
    outcome.task_id = task_id;
    for (;;) {
        // A cancel goes out between two whole exchanges, never inside one.
        if (observer.cancel_requested()) {
            cancel_task(client, outcome);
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
        // Counts each query that went out, including one whose answer then failed.
        ++outcome.polls;
        TaskState state;
        if (!client.get_state_query_response(state, &outcome.refusal)) {
            outcome.kind = TaskOutcome::Lost;
            return outcome;
        }
        // The state is stored before the switch, so the outcome keeps it on every exit.
        outcome.state = state;
        observer.task_state(state);
        switch (state.kind) {
        case TaskState::Kind::Finished:
            outcome.kind = TaskOutcome::Finished;
            return outcome;
        case TaskState::Kind::Canceled:
            outcome.kind = TaskOutcome::CancelledAtPrinter;
            return outcome;
        case TaskState::Kind::Suspended:
            outcome.kind = TaskOutcome::Suspended;
            return outcome;
        case TaskState::Kind::Error:
            outcome.kind = TaskOutcome::TaskError;
            return outcome;
        case TaskState::Kind::Empty:
            outcome.kind = TaskOutcome::Unprintable;
            return outcome;
        // Any other state means the task is still running, so the loop polls again.
        default:
            break;
        }
        // The pause is skipped once a cancel is requested, so the next pass cancels at once
        // instead of waiting a second.
        if (!observer.cancel_requested()) observer.pause(1.0);
    }
}

}  // namespace qvjob
