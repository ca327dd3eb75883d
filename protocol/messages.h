#pragma once
// The device protocol's fixed texts: its trace lines, worded as
// installations have always logged them. A trailing "+" in a comment says
// what the caller adds.
namespace qvproto {

enum class Msg {
    ParseError,         // + the answer text
    BadKey,             // + '"' key '" ' + the answer text
    NoAnswer,           // after a tag
    AnswerCut,          // after a tag
    RequestTooLong,     // + length + RequestNotSent
    RequestNotSent,
    ConfigAnswer,       // + the answer text
    ConfigTag,
    ModelType,          // + the model
    MachineStateAnswer, // + the answer text
    MachineStateTag,
    TicketLength,       // + length
    TicketText,         // + the ticket
    TicketTooLong,
    CannotOpenDocument,
    CannotReadDocument,
    DocumentLength,     // + length
    DocumentTooLong,
    DocumentReadFailed,
    PrintAnswer,        // + the answer text
    PrintAccepted,
    StateQueryStart,
    StateQuerySent,
    StateNoAnswer,      // + the answer text
    StateRefused,       // + the printer's description
    StateAnswer,        // + the answer text
    CancelTag,
    Cancelled,          // + the printer's text
    Count
};

const char* text(Msg msg);

}  // namespace qvproto
