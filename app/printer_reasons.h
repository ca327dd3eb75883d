#pragma once
// printer-state-reasons from what the printer tells about a failed task.
// The job protocol has no status query of its own: a task's error cause is
// the only report of the printer's condition, and a finished task the only
// sign that the condition has cleared.
#include <pappl/pappl.h>

#include <string>

namespace qvapp {

// The reasons a task error can set, cleared again by a finished task (the
// conditions the backend clears after a finished job, and "other").
constexpr pappl_preason_t kTaskConditionReasons =
    PAPPL_PREASON_OTHER | PAPPL_PREASON_COVER_OPEN | PAPPL_PREASON_INPUT_TRAY_MISSING |
    PAPPL_PREASON_MARKER_SUPPLY_EMPTY | PAPPL_PREASON_MARKER_SUPPLY_LOW | PAPPL_PREASON_MEDIA_EMPTY |
    PAPPL_PREASON_MEDIA_JAM | PAPPL_PREASON_MEDIA_LOW | PAPPL_PREASON_MEDIA_NEEDED;

// The reason for the printer's error cause text (English or Chinese);
// "other" for a cause that names no known condition.
pappl_preason_t reasons_for_cause(const std::string& cause);

}  // namespace qvapp
