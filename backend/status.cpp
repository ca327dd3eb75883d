#include "backend/status.h"

#include <cstddef>
#include <iterator>

#include "common/log.h"

namespace {

struct StatusText {
    StatusLine number;
    const char* text;
};

constexpr StatusText kLines[] = {
    {I_msg_marker_colors, "ATTR: marker-colors=none"},
    {I_msg_marker_types, "ATTR: marker-types=developer"},
    {I_msg_marker_names, "ATTR: marker-names=Vestrolon"},
    {I_msg_marker_levels, "ATTR: marker-high-levels="},
    {I_msg_marker_message, "ATTR: marker-message=剩余能打印"},
    {I_msg_reason_connect_add, "STATE: + printer-state-reason connecting-to-device"},
    {I_msg_reason_connect_sub, "STATE: - printer-state-reason connecting-to-device"},
    {I_msg_reason_disconnect_add, "STATE: + printer-state-reason timed-out"},
    {I_msg_reason_disconnect_sub, "STATE: - printer-state-reason timed-out"},
    {I_msg_reason_cover_add, "STATE: + printer-state-reason cover-open"},
    {I_msg_reason_cover_sub, "STATE: - printer-state-reason cover-open"},
    {I_msg_reason_tray_add, "STATE: + printer-state-reason input-tray-missing"},
    {I_msg_reason_tray_sub, "STATE: - printer-state-reason input-tray-missing"},
    {I_msg_reason_markerempty_add, "STATE: + printer-state-reason marker-supply-empty"},
    {I_msg_reason_markerempty_sub, "STATE: - printer-state-reason marker-supply-empty"},
    {I_msg_reason_markerlow_add, "STATE: + printer-state-reason marker-supply-low"},
    {I_msg_reason_markerlow_sub, "STATE: - printer-state-reason marker-supply-low"},
    {I_msg_reason_pageempty_add, "STATE: + printer-state-reason media-empty"},
    {I_msg_reason_pageempty_sub, "STATE: - printer-state-reason media-empty"},
    {I_msg_reason_pagelow_add, "STATE: + printer-state-reason media-low"},
    {I_msg_reason_pagelow_sub, "STATE: - printer-state-reason media-low"},
    {I_msg_reason_jam_add, "STATE: + printer-state-reason media-jam"},
    {I_msg_reason_jam_sub, "STATE: - printer-state-reason media-jam"},
    {I_msg_reason_needed_add, "STATE: + printer-state-reason media-needed"},
    {I_msg_reason_needed_sub, "STATE: - printer-state-reason media-needed"},
    {I_msg_reason_paused_add, "STATE: + printer-state-reason paused"},
    {I_msg_reason_paused_sub, "STATE: - printer-state-reason paused"},
};

// Every number has its line, at its own index.
constexpr bool in_order() {
    for (std::size_t i = 0; i < std::size(kLines); ++i)
        if (kLines[i].number != static_cast<int>(i)) return false;
    return true;
}
static_assert(std::size(kLines) == I_msg_count, "one status line per number");
static_assert(in_order(), "status lines in number order");

// What the user sees of the printer's task: each state it reports is shown
// as it is ("INFO:  " + state), and these states have a line of their own
// after it. An "ERROR" state shows the printer's cause instead.
struct ProgressText {
    TaskState::Kind kind;
    const char* text;
};

constexpr ProgressText kProgress[] = {
    {TaskState::Kind::Started, "INFO: 打印任务启动 "},   {TaskState::Kind::Queued, "INFO: 数据传输完毕 "},
    {TaskState::Kind::Canceled, "INFO: 打印任务取消 "},  {TaskState::Kind::Suspended, "INFO: 打印任务中断 "},
    {TaskState::Kind::Finished, "INFO: 打印任务完成 "},  {TaskState::Kind::Empty, "INFO:打印任务无法打印 "},
};
constexpr char kStatePrefix[] = "INFO:  ";
constexpr char kErrorPrefix[] = "INFO: 打印出错，错误原因：";

}  // namespace

void report_task_state(const TaskState& state) {
    if (state.kind == TaskState::Kind::Error) {
        // The printer's cause, shown to the user, not only in the log.
        qvlog::err(kErrorPrefix + state.cause);
        return;
    }
    qvlog::err(kStatePrefix + state.name);
    for (const auto& entry : kProgress)
        if (entry.kind == state.kind) qvlog::err(entry.text);
}

void Messageforcups(int number) {
    if (number < 0 || number >= I_msg_count) return;
    // The two marker lines without a line end are completed by whatever is
    // written next, as the scheduler has always received them.
    if (number == I_msg_marker_levels || number == I_msg_marker_message)
        qvlog::err_raw(kLines[number].text);
    else
        qvlog::err(kLines[number].text);
}
