// The job layer's fixed texts, byte for byte: installations and log readers
// know them as they are.
#include <gtest/gtest.h>

#include <string>

#include "job/messages.h"

namespace {

TEST(JobMessages, EveryTextAsInstallationsKnowIt) {
    using qvjob::Msg;
    const struct {
        Msg msg;
        const char* text;
    } golden[] = {
        {Msg::SendFailed, "ALERT: alert  [print]] ：打印任务失败！ "},
        {Msg::NoTask, "ALERT: alert  [print]] ：错误信息 "},
        {Msg::TaskId, "ALERT: alert  [print]] ：任务ID "},
        {Msg::CancelNotSent, "ALERT: alert  [sig_handler cancel]] ：取消请求发送失败 "},
        {Msg::CancelRefused, "ALERT: alert  [sig_handler cancel]] ：错误信息 "},
        {Msg::Cancelled, "ALERT: alert  [print]] ：任务已取消，ID为 "},
        {Msg::NothingSent, "ALERT: alert qvback [HNV] job cancelled, nothing was sent: "},
        {Msg::StageFailed, "ALERT: alert qvback [HNV] document preparation failed at "},
    };
    // One golden line per message below Count, so adding a message without its text fails here
    // first.
    ASSERT_EQ(std::size(golden), static_cast<size_t>(Msg::Count)) << "a new text needs its golden line";
    // Compared byte for byte, including the doubled spaces, the stray ']' and the full-width
    // colons.
    for (const auto& g : golden) EXPECT_EQ(std::string(qvjob::text(g.msg)), g.text);
    // Count is no message of its own and maps to an empty text.
    EXPECT_STREQ(qvjob::text(Msg::Count), "");
}

}  // namespace
