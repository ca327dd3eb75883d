/*
 * Holds the backend's log and status texts, one per Msg value, and returns them by enum value.
 * Callers write them with qvlog, often joined with a path, URI or option value. The ALERT: and
 * PAGE: prefixes are the CUPS backend message prefixes, so the scheduler acts on those lines.
 */
#include "backend/messages.h"

#include "common/message_table.h"

namespace qvback {
namespace {

// Some entries are halves of one line. ConnectFailed and ConnectFailedTail surround the URI,
// ControlOption and ControlOptionArrow come before an option's name and value, and ListingTooMany
// and ListingNotListed enclose the device limit. Texts with no prefix, such as PrintInitFailed,
// PrintOver or PrintFailed, are written by the job with qvlog::out. Version is appended to the
// program name in main, which is why it starts with a space. Editing a prefix changes how the
// scheduler treats the line.
constexpr qvmsg::Entry<Msg> kTexts[] = {
    {Msg::Version, " V3.0.4"},
    {Msg::ArgumentCount, "ALERT: qvback [HNV] params count error, argc="},
    {Msg::SignalBadNumber, "ALERT: alert  [sig_handler] param err,signum: -"},
    {Msg::SignalCancel, "ALERT: alert  [sig_handler] 取消信号 "},
    {Msg::PageCountUnknown, "ALERT: alert qvback [HNV] page count unknown, no pages reported: "},
    {Msg::PageLine, "PAGE: "},
    {Msg::ListingTooMany, "ALERT: [find printer] more than "},
    {Msg::ListingNotListed, " printers, not listed: "},
    {Msg::ListingBadAddress, "ALERT: [find printer] unusable device address: "},
    {Msg::ListingBegin, "ALERT: [find printer]  "},
    {Msg::TiffFileType, "ALERT: alert qvback [TIF] ppd file type："},
    {Msg::TiffFileIsTiff, "ALERT: alert qvback [TIF] ppd file is tif:"},
    {Msg::CannotGiveFiles, "ALERT: alert qvback [HNV] cannot give the job files to "},
    {Msg::NoJobDirectory, "ALERT: alert qvback [HNV] cannot create job directory for job "},
    {Msg::SpoolFromFileFailed, "writefilefromfile error  "},
    {Msg::SpoolFromInputFailed, "Process writefilefromstdin "},
    {Msg::SpoolFile, "ALERT: qvback [HNV] spoolfile: "},
    {Msg::PrintFile, "ALERT: alert qvback [HNV] 打印文件： "},
    {Msg::FromStandardInput, "ALERT: alert qvback [HNV] 从标准输入读入文件： "},
    {Msg::PrintInitFailed, "print init error "},
    {Msg::PpdOption, "ALERT: alert qvback [HNV] ppd Option:"},
    {Msg::InvalidJobId, "ALERT: alert qvback [HNV] invalid job id: "},
    {Msg::TiffSpoolFile, "ALERT: qvback [TIF] spoolfile: "},
    {Msg::UnusableDeviceUri, "ALERT: alert qvback [HNV] unusable device URI "},
    {Msg::UsbClient, "ALERT: alert qvback [init] usbclient: "},
    {Msg::BeginConnect, "ALERT: alert begin connect "},
    {Msg::AfterConnect, "ALERT: alert after connect "},
    {Msg::ConnectFailed, "ALERT: alert qvback [HNV] connect 打印机"},
    {Msg::ConnectFailedTail, "失败"},
    {Msg::ConnectDeviceFailed, "connect_device error  "},
    {Msg::Connected, "ALERT: 连接打印机"},
    {Msg::ConnectedTail, "成功"},
    {Msg::PrintOver, "Process  print over ."},
    {Msg::PrintFailed, "Process  print error  "},
    {Msg::TagHnv, "ALERT: alert qvback [HNV] "},
    {Msg::RootIs, " is "},
    {Msg::RootNotUsed, ", not used: job files go to "},
    {Msg::RootNoPrivate, ", and no private directory could be made"},
    {Msg::RootSymlink, "a symbolic link"},
    {Msg::RootNotDirectory, "not a directory"},
    {Msg::RootOtherOwner, "owned by another user"},
    {Msg::RootWritable, "writable by other users"},
    {Msg::RootNotOurs, "not ours to close"},
    {Msg::RootNotAccessible, "not accessible"},
    {Msg::RootNotCreatable, "not creatable"},
    {Msg::RootChanging, "changing under us"},
    {Msg::DirectoryMade, "创建目录:"},
    {Msg::DirectoryFailed, "创建目录失败: "},
    {Msg::DirectoryOwnerFailed, "设置目录所属失败："},
    {Msg::RemovingLeftovers, "ALERT: alert qvback [HNV] removing leftover job files: "},
    {Msg::CannotRemoveLeftovers, "ALERT: alert qvback [HNV] cannot remove leftover job files: "},
    {Msg::FilesKept, "ALERT: alert qvback [HNV] job files kept: "},
    {Msg::InputBegin, "ALERT: alert qvback [cin] begin: "},
    {Msg::InputCannotOpen, "ALERT: alert qvback [cin] cannot open spool file: "},
    {Msg::InputReadFailed, "ALERT: alert qvback [cin] read error on standard input"},
    {Msg::InputWriteFailed, "ALERT: alert qvback [cin] write error (disk full?): "},
    {Msg::InputEnd, "ALERT: alert qvback [cin] end: "},
    {Msg::CannotReadDocument, "ALERT: alert qvback [HNV] cannot read document: "},
    {Msg::CannotOpenSpool, "ALERT: alert qvback [HNV] cannot open spool file: "},
    {Msg::CopyFailed, "ALERT: alert qvback [HNV] cp failed for: "},
    {Msg::CopyStatus, "ALERT: alert qvback [HNV] cp "},
    {Msg::NoPpdName, "ALERT: alert qvback [HNV] 无法找到PPD文件名称 "},
    {Msg::OpeningPpd, "ALERT: alert qvback [HNV] 打开PPD文件 "},
    {Msg::CannotOpenPpd, "ALERT: alert qvback [HNV] 无法打开PPD文件 "},
    {Msg::PageSize, "ALERT: alert qvback [HNV]  PageSize="},
    {Msg::ControlOption, "ALERT: alert qvback [HNV] CTRL OPTION: "},
    {Msg::ControlOptionArrow, "-->"},
    {Msg::ReservedOption, "ALERT: alert qvback [HNV] reserved option ignored: "},
};

// Checked while compiling, so a table that qvmsg::complete rejects never builds. A new Msg value
// needs its entry here at the matching position.
static_assert(qvmsg::complete(kTexts), "one text for each message, in the order of the enum");

}  // namespace

// Finds the text in kTexts through qvmsg::lookup. The pointer refers to a string literal, so
// callers may keep it for the whole run.
const char* text(Msg msg) { return qvmsg::lookup(kTexts, msg); }

}  // namespace qvback
