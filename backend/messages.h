#pragma once
// The backend's fixed log texts (its status lines are in status.cpp): the
// trace of a job's setup, spooling, options, device listing and cancel,
// worded as installations have always logged them. A comment says what the
// caller adds. The texts are plain arrays, so the signal handler may use them.
namespace qvback {

enum class Msg {
    Version,                // after the program's name
    ArgumentCount,          // + the count
    SignalBadNumber,        // + the number without its sign
    SignalCancel,
    PageCountUnknown,       // + the file
    PageLine,               // + the side + " " + copies
    ListingTooMany,         // + the most listed + ListingNotListed + the address
    ListingNotListed,       // + the address
    ListingBadAddress,      // + the address
    ListingBegin,
    TiffFileType,           // + the type
    TiffFileIsTiff,         // + the type
    CannotGiveFiles,        // + the account + ": " + the folder
    NoJobDirectory,         // + the job id
    SpoolFromFileFailed,
    SpoolFromInputFailed,
    SpoolFile,              // + the spool file
    PrintFile,              // + the file
    FromStandardInput,
    PrintInitFailed,
    PpdOption,              // + key + "=" + value
    InvalidJobId,           // + the job id
    TiffSpoolFile,          // + the spool file
    UnusableDeviceUri,      // + the URI + ": " + the reason
    UsbClient,              // + the URI
    BeginConnect,           // + the URI
    AfterConnect,           // + the URI
    ConnectFailed,          // + the URI + ConnectFailedTail
    ConnectFailedTail,
    ConnectDeviceFailed,
    Connected,              // + the URI + ConnectedTail
    ConnectedTail,
    PrintOver,
    PrintFailed,
    TagHnv,                 // a tag
    RootIs,                 // after TagHnv + the folder; + the reason
    RootNotUsed,            // + the private folder
    RootNoPrivate,
    RootSymlink,            // a reason
    RootNotDirectory,       // a reason
    RootOtherOwner,         // a reason
    RootWritable,           // a reason
    RootNotOurs,            // a reason
    RootNotAccessible,      // a reason
    RootNotCreatable,       // a reason
    RootChanging,           // a reason
    DirectoryMade,          // + the folder
    DirectoryFailed,        // + the folder
    DirectoryOwnerFailed,   // + the folder
    RemovingLeftovers,      // + the folder
    CannotRemoveLeftovers,  // + the folder
    FilesKept,              // + the folder
    InputBegin,
    InputCannotOpen,        // + the spool file
    InputReadFailed,
    InputWriteFailed,       // + the spool file
    InputEnd,
    CannotReadDocument,     // + the file
    CannotOpenSpool,        // + the spool file
    CopyFailed,             // + the file
    CopyStatus,             // + the tool's status
    NoPpdName,
    OpeningPpd,             // + the file
    CannotOpenPpd,          // + the file
    PageSize,               // + the size
    ControlOption,          // + name + ControlOptionArrow + value
    ControlOptionArrow,
    ReservedOption,         // + the name
    Count
};

const char* text(Msg msg);

}  // namespace qvback
