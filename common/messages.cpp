/*
 * Holds the shared layer's fixed log texts in a table indexed by Msg. text() looks a message up by
 * its index and gives "" for a value outside the table.
 */
#include "common/messages.h"

#include "common/message_table.h"

namespace qvcommon {
namespace {

constexpr qvmsg::Entry<Msg> kTexts[] = {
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

// Stops the build when an entry is missing or out of place, so a message added to the enum needs
// its text at the same position.
static_assert(qvmsg::complete(kTexts), "one text for each message, in the order of the enum");

}  // namespace

const char* text(Msg msg) { return qvmsg::lookup(kTexts, msg); }

}  // namespace qvcommon
