#include "common/messages.h"

#include <iterator>

namespace qvcommon {
namespace {

struct Entry {
    Msg msg;
    const char* text;
};

constexpr Entry kTexts[] = {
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

}  // namespace qvcommon
