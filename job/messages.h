#pragma once
// The job layer's fixed texts: the trace lines of a task's life and of the
// preparation's verdict, worded as installations have always logged them.
// They go through the job's reporter (the backend's standard error, the
// printer application's job log).
namespace qvjob {

enum class Msg {
    SendFailed,     // the print request could not be written
    NoTask,         // + the printer's refusal text
    TaskId,         // + the task id
    CancelNotSent,  // + the task id
    CancelRefused,  // + the printer's answer
    Cancelled,      // + the task id
    NothingSent,    // + stage + " failed for " + path
    StageFailed,    // + stage + ": " + path
    Count
};

const char* text(Msg msg);

}  // namespace qvjob
