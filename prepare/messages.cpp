/*
 * Holds the fixed log texts of the document preparation, one for each Msg value, and gives them
 * out through text(). The texts sit in a constexpr array of enum-text pairs that is checked when
 * the build compiles, so a Msg added without its text stops the build. Callers in the preparation
 * stages join these texts with statuses, commands and file names, so many texts end in the space,
 * colon or opening parenthesis that the caller's addition follows.
 */
#include "prepare/messages.h"

#include "common/message_table.h"

namespace qvprep {
namespace {

// Entries follow the order of Msg in messages.h, and Count has no entry. A new message needs its
// enum value and its entry here at the same position.
constexpr qvmsg::Entry<Msg> kTexts[] = {
    {Msg::TagHnv, "ALERT: alert qvback [HNV] "},
    {Msg::TagPageRanges, "ALERT: alert  [set_page_ranges]] "},
    {Msg::TagPageRangesEnter, "：进入set_page_ranges，"},
    {Msg::TagToPicture, "ALERT: alert qvback [topicture]  "},
    {Msg::LeftGetPages, "ALERT: alert  [HNV] 离开getpages函数 "},
    {Msg::PageSizeUnreadable, "ALERT: alert qvback [HNV] page size unreadable ("},
    {Msg::PageCountUnreadable, "ALERT: alert qvback [HNV] page count unreadable ("},
    {Msg::PageSizesUnreadablePast, "ALERT: alert qvback [HNV] page sizes unreadable past page "},
    {Msg::InkCountFailed, "ink count failed ("},
    {Msg::InkCountTakenPrintable, "), taken as printable: "},
    {Msg::InkCountUnreadable, "ink count unreadable, taken as printable: "},
    {Msg::PdfinfoUnavailable, "pdfinfo unavailable ("},
    {Msg::PdfinfoNotChecked, "), document not checked: "},
    {Msg::NeedsPassword, "the document cannot be printed: it needs a password ("},
    {Msg::Rewriting, "pdfinfo cannot open the document, Ghostscript rewrites it: "},
    {Msg::NotPrintable, "the document cannot be printed: it is not a printable document ("},
    {Msg::NoInk, "no page has anything on it"},
    {Msg::PageInvalidIgnored, "：忽略无效的页码 "},
    {Msg::PageCountUnknownIgnored, "：无法读取文档页数，忽略 "},
    {Msg::PageBeyondDocument, "：页码超出文档页数，忽略 "},
    {Msg::PageRangeEmpty, "：页码范围为空，忽略 "},
    {Msg::NoPagesToJoin, "：没有可合并的页面文件 "},
    {Msg::FileName, "filename= "},
    {Msg::PageCall, "bmpcall= "},
    {Msg::SelectionEmpty, "no page of the selection exists in the document, job cancelled: "},
    {Msg::PageSetEmpty, "ALERT: alert  [set_page_ranges]] no page of the selection exists in the document, job cancelled: page-set="},
    {Msg::CommandFailed, "command failed ("},
    {Msg::EnlargeFactor, "ALERT: alert qvback [enlarge11] sf: "},
    {Msg::TiffAsIs, "ALERT: alert qvback [HNV] TIFF document, sent as it is: "},
    {Msg::OutputMissing, "output missing: "},
    {Msg::RunsNeeded, " would need "},
    {Msg::RunsMoreThan, " Ghostscript runs, more than "},
    {Msg::RunsNotPrinted, "; the job is not printed"},
    {Msg::CannotHandOver, "ALERT: alert qvback [HNV] cannot hand over "},
    {Msg::CannotWriteFileList, "ALERT: alert qvback [HNV] cannot write the file list "},
    {Msg::ScaleCall, "sfcall: "},
    {Msg::NothingToJoin, "nothing to join into "},
    {Msg::PageSizesUnchanged, ": page sizes unreadable, document unchanged: "},
    {Msg::Scaling, "处理缩放 "},
    {Msg::ScaleInvalid, "缩放比例无效，文件不变 sf: "},
    {Msg::EnlargeInvalid, "放大倍数无效，文件不变 n: "},
    {Msg::TileCount, "file_counts: "},
    {Msg::NoTilesToJoin, "没有可合并的分块文件 "},
    {Msg::FullPath, "file_full_path: "},
    {Msg::Folder, "file_fold: "},
};

// Because kTexts is constexpr, this check runs at compile time: a missing, extra or reordered
// entry fails the build instead of showing up as a wrong log line.
static_assert(qvmsg::complete(kTexts), "one text for each message, in the order of the enum");

}  // namespace

// Each call searches kTexts through qvmsg::lookup, so every text comes from the literals in the
// table above.
const char* text(Msg msg) { return qvmsg::lookup(kTexts, msg); }

}  // namespace qvprep
