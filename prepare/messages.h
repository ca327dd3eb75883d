#pragma once
// The document preparation's fixed texts: the tags and trace lines of its
// stages, worded as installations have always logged them. A comment says
// what the caller adds; a tag is followed by one of the texts after it.
namespace qvprep {

enum class Msg {
    TagHnv,                   // a tag
    TagPageRanges,            // a tag
    TagPageRangesEnter,       // after TagPageRanges
    TagToPicture,             // a tag
    LeftGetPages,             // + the page list
    PageSizeUnreadable,       // + status + "): " + the command
    PageCountUnreadable,      // + status + "): " + the command
    PageSizesUnreadablePast,  // + the last page read
    InkCountFailed,           // + status + InkCountTakenPrintable + the command
    InkCountTakenPrintable,
    InkCountUnreadable,       // + the command
    PdfinfoUnavailable,       // + status + PdfinfoNotChecked + the command
    PdfinfoNotChecked,
    NeedsPassword,            // + status + "): " + the command
    Rewriting,                // + the command
    NotPrintable,             // + status or NoInk + "): " + the command
    NoInk,
    PageInvalidIgnored,       // + the page
    PageCountUnknownIgnored,  // + the page
    PageBeyondDocument,       // + the page
    PageRangeEmpty,           // + the range
    NoPagesToJoin,
    FileName,                 // + the file
    PageCall,                 // + the command
    SelectionEmpty,           // + the selection
    PageSetEmpty,             // + the page set
    CommandFailed,            // + status + "): " + the command
    EnlargeFactor,            // + the factor
    TiffAsIs,                 // + the file
    OutputMissing,            // + the file
    RunsNeeded,               // after TagHnv + the stage; + runs + RunsMoreThan
    RunsMoreThan,             // + the most allowed + RunsNotPrinted
    RunsNotPrinted,
    CannotHandOver,           // + the file
    CannotWriteFileList,      // + the file
    ScaleCall,                // + the command
    NothingToJoin,            // + the file
    PageSizesUnchanged,       // after the stage; + the file
    Scaling,
    ScaleInvalid,             // + the factor
    EnlargeInvalid,           // + the factor
    TileCount,                // + how many
    NoTilesToJoin,
    FullPath,                 // + the file
    Folder,                   // + the folder
    Count
};

const char* text(Msg msg);

}  // namespace qvprep
