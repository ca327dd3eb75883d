#pragma once
// A task that fails for a condition the user can fix (a jam, an open cover,
// no paper, no toner, a missing tray) does not end the job: the printer
// shows the condition, the job waits, and it is sent again once the printer
// says it can take a task. The printer is asked no more often than every
// 10 s, and only while such a job waits.
#include <pappl/pappl.h>

#include "job/device.h"

namespace qvapp {

// Seconds between two machine-state queries while a job waits for a
// printer condition to be fixed.
constexpr double kConditionPollSeconds = 10;

// True for the reasons a user can clear at the printer; false for "other"
// (a cause that names no known condition), which ends the job.
bool is_printer_condition(pappl_preason_t reason);

// Shows `reason` as the printer's condition, replacing whatever condition
// it showed before (PAPPL_PREASON_NONE clears them all).
void show_printer_condition(pappl_printer_t* printer, pappl_preason_t reason);

enum class ReadyWait { Ready, Cancelled, Stopping };

// Waits for the printer at `uri` to answer its machine-state query with
// "can take a task", asking every `interval` seconds; ends early when the
// job is cancelled or the application stops. A printer that cannot be
// reached is shown offline until a connection succeeds again.
ReadyWait wait_until_ready(pappl_job_t* job, const qvjob::DeviceAddress& uri, double interval);

}  // namespace qvapp
