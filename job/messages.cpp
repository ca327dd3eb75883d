#include "job/messages.h"

#include <iterator>

namespace qvjob {
namespace {

struct Entry {
    Msg msg;
    const char* text;
};

constexpr Entry kTexts[] = {
    {Msg::SendFailed, "ALERT: alert  [print]] ：打印任务失败！ "},
    {Msg::NoTask, "ALERT: alert  [print]] ：错误信息 "},
    {Msg::TaskId, "ALERT: alert  [print]] ：任务ID "},
    {Msg::CancelNotSent, "ALERT: alert  [sig_handler cancel]] ：取消请求发送失败 "},
    {Msg::CancelRefused, "ALERT: alert  [sig_handler cancel]] ：错误信息 "},
    {Msg::Cancelled, "ALERT: alert  [print]] ：任务已取消，ID为 "},
    {Msg::NothingSent, "ALERT: alert qvback [HNV] job cancelled, nothing was sent: "},
    {Msg::StageFailed, "ALERT: alert qvback [HNV] document preparation failed at "},
};

constexpr bool in_order() {
    for (size_t i = 0; i < std::size(kTexts); ++i)
        if (static_cast<size_t>(kTexts[i].msg) != i) return false;
    return true;
}
static_assert(std::size(kTexts) == static_cast<size_t>(Msg::Count), "one text for each message");
static_assert(in_order(), "the table is in the order of the enum");

}  // namespace

const char* text(Msg msg) {
    const auto i = static_cast<size_t>(msg);
    return i < std::size(kTexts) ? kTexts[i].text : "";
}

}  // namespace qvjob
