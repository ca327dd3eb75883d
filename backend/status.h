#pragma once
// The scheduler's status lines: numbered lines (printer-state reasons,
// markers) and the lines of the printer's task progress. The table of their
// texts is in status.cpp.
#include "protocol/comu_client.h"

// Numbered status lines for the scheduler (printer-state reasons, markers).
// The numbers index the table in status.cpp, which is checked against this
// list when it is compiled.

enum StatusLine : int {
    I_msg_marker_colors = 0,
    I_msg_marker_types = 1,
    I_msg_marker_names = 2,
    I_msg_marker_levels = 3,
    I_msg_marker_message = 4,
    I_msg_reason_connect_add = 5,
    I_msg_reason_connect_sub = 6,
    I_msg_reason_disconnect_add = 7,
    I_msg_reason_disconnect_sub = 8,
    I_msg_reason_cover_add = 9,
    I_msg_reason_cover_sub = 10,
    I_msg_reason_tray_add = 11,
    I_msg_reason_tray_sub = 12,
    I_msg_reason_markerempty_add = 13,
    I_msg_reason_markerempty_sub = 14,
    I_msg_reason_markerlow_add = 15,
    I_msg_reason_markerlow_sub = 16,
    I_msg_reason_pageempty_add = 17,
    I_msg_reason_pageempty_sub = 18,
    I_msg_reason_pagelow_add = 19,
    I_msg_reason_pagelow_sub = 20,
    I_msg_reason_jam_add = 21,
    I_msg_reason_jam_sub = 22,
    I_msg_reason_needed_add = 23,
    I_msg_reason_needed_sub = 24,
    I_msg_reason_paused_add = 25,
    I_msg_reason_paused_sub = 26,
    // Not a line: the number of lines.
    I_msg_count
};

// Writes status line `number`; numbers outside the table write nothing.
// (The name is kept as existing code knows it.)
void Messageforcups(int number);

// The lines that show the user a state of the printer's task.
void report_task_state(const TaskState& state);
