// The shared layer's fixed texts, byte for byte: installations and log
// readers know them as they are.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "common/messages.h"

namespace {

// Pairs each Msg value with its exact text, compared as whole strings.
TEST(CommonMessages, EveryTextAsInstallationsKnowIt) {
    using qvcommon::Msg;
    const struct {
        Msg msg;
        const char* text;
    } golden[] = {
        {Msg::CommandNotRun, "ALERT: alert qvback [HNV] command not run, job cancelled: "},
        {Msg::CommandNotStarted, "ALERT: alert qvback [HNV] command not started ("},
        {Msg::CommandTimedOut, "ALERT: alert qvback [HNV] command timed out after "},
        {Msg::CommandTimedOutCancelled, " s, job cancelled: "},
        {Msg::CommandOutputTooLong, "ALERT: alert qvback [HNV] command output too long, not used: "},
        {Msg::ChildDiagnostic, "DEBUG: "},
        {Msg::ChildEmptyCommand, "empty command"},
        {Msg::ChildNoAccount, "no unprivileged account (lp or nobody) to run it as"},
        {Msg::ChildPipeFailed, "pipe: "},
        {Msg::ChildForkFailed, "fork: "},
    };
    // The table must hold exactly Msg::Count rows, so a new enum value without a golden row fails
    // here rather than going untested.
    ASSERT_EQ(std::size(golden), static_cast<size_t>(Msg::Count)) << "a new text needs its golden line";
    for (const auto& g : golden) EXPECT_EQ(std::string(qvcommon::text(g.msg)), g.text);
    // Count is not a message of its own, and text() gives an empty string for it.
    EXPECT_STREQ(qvcommon::text(Msg::Count), "");
}

}  // namespace
