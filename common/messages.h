#pragma once
// The shared layer's fixed texts: what it logs about the tools it runs,
// worded as installations have always logged them. A comment says what
// the caller adds.
namespace qvcommon {

enum class Msg {
    CommandNotRun,             // + the command
    CommandNotStarted,         // + the reason + "): " + the command
    CommandTimedOut,           // + seconds + CommandTimedOutCancelled + the command
    CommandTimedOutCancelled,
    CommandOutputTooLong,      // + the command
    ChildDiagnostic,           // + the tool's tag + ": " + its line
    ChildEmptyCommand,
    ChildNoAccount,
    ChildPipeFailed,           // + the system's reason
    ChildForkFailed,           // + the system's reason
    Count
};

const char* text(Msg msg);

}  // namespace qvcommon
