/*
 * Maps each Msg to its fixed trace text through a table that is checked when the program is built.
 */
#include "job/messages.h"

#include "common/message_table.h"

namespace qvjob {
namespace {

// Each text ends with a space, so callers append the task id, stage or answer directly.
constexpr qvmsg::Entry<Msg> kTexts[] = {
    {Msg::SendFailed, "ALERT: alert  [print]] ：打印任务失败！ "},
    {Msg::NoTask, "ALERT: alert  [print]] ：错误信息 "},
    {Msg::TaskId, "ALERT: alert  [print]] ：任务ID "},
    {Msg::CancelNotSent, "ALERT: alert  [sig_handler cancel]] ：取消请求发送失败 "},
    {Msg::CancelRefused, "ALERT: alert  [sig_handler cancel]] ：错误信息 "},
    {Msg::Cancelled, "ALERT: alert  [print]] ：任务已取消，ID为 "},
    {Msg::NothingSent, "ALERT: alert qvback [HNV] job cancelled, nothing was sent: "},
    {Msg::StageFailed, "ALERT: alert qvback [HNV] document preparation failed at "},
};

// The build fails unless qvmsg::complete accepts the table.
static_assert(qvmsg::complete(kTexts), "one text for each message, in the order of the enum");

}  // namespace

// Returns the prefix that the job layer's callers extend with their details.
const char* text(Msg msg) { return qvmsg::lookup(kTexts, msg); }

}  // namespace qvjob
