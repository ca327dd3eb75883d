/*
 * Holds the transports' log texts as a constant table of Msg and text pairs and answers text()
 * from it through qvmsg::lookup. The table is checked at compile time by qvmsg::complete, and the
 * build stops when that check rejects it. Adding an enum value therefore needs a matching entry
 * here, placed where the check expects it.
 */
#include "transport/messages.h"

#include "common/message_table.h"

namespace qvtransport {
namespace {

// One entry per enum value, in the enum's order. Leading spaces, colons and brackets are set for
// what callers append. For example, WakePacketTo is followed by the address, then by
// WakePacketNotSent with its leading space, then by the system's reason. The wording, including
// the non-ASCII USB lines, must stay byte for byte.
constexpr qvmsg::Entry<Msg> kTexts[] = {
    {Msg::SocketCreateFailed, "ALERT:[socket init] socket create error! "},
    {Msg::SocketIp, "ALERT:[socket init] ip: "},
    {Msg::SocketMac, "ALERT:[socket init] mac aaa: "},
    {Msg::SocketMacUnreadable, "ALERT:[socket init] mac unreadable, no wake-up: "},
    {Msg::ReceiveTimeoutFailed, "ALERT:[socket connect] set recive time out error! "},
    {Msg::SendTimeoutFailed, "ALERT:[socket connect] set send/connect time out error! "},
    {Msg::WakeUp, "ALERT:[socket connect] wake up device! "},
    {Msg::NeverReady, "ALERT:[check machine state] candotask false for long time! "},
    {Msg::ConnectFailed, "ALERT:[socket connect] connect devie error! "},
    {Msg::WakeSocketFailed, "ALERT:[socket connect] wake-up socket: "},
    {Msg::WakePacketTo, "ALERT:[socket connect] wake-up packet to "},
    {Msg::WakePacketNotSent, " not sent: "},
    {Msg::BroadcastAddress, "ALERT:[brd_address] "},
    {Msg::DiscoveryReceive, "ALERT:[find printer network] recvBuf: "},
    {Msg::DiscoveryReply, "recvBuf="},
    {Msg::DiscoveryBadHardwareAddress, "ALERT:[find printer network] unusable hardware address from "},
    {Msg::DiscoveryTooMany, "ALERT:[find printer network] too many printers, not listed: "},
    {Msg::DiscoveryBegin, "ALERT:[find printer network] begin： "},
    {Msg::DiscoverySend, "ALERT:[find printer network] send "},
    {Msg::UsbProductId, "ALERT:[usb] product_id:"},
    {Msg::UsbInitFailed, "ALERT:[usb] libusb_init_error:"},
    {Msg::UsbInitOk, "ALERT:[usb] libusb_init_OK:"},
    {Msg::UsbBegin, "ALERT:[usb] begin"},
    {Msg::UsbOpening, "ALERT:[usb] 开始链接打印机"},
    {Msg::UsbOpenFailed, "ALERT:[usb] 链接打印机失败！"},
    {Msg::UsbClaimFailed, "ALERT:[usb] libusb_claim_interface error:"},
    {Msg::UsbWriteFailed, "ALERT:[usb] bulk_transfer write error:"},
    {Msg::UsbReadFailed, "ALERT:[usb] bulk_transfer read error:"},
    {Msg::UsbReadFailedBytes, "ALERT:[usb] bulk_transfer read error,n_actual_bytes:"},
    {Msg::UsbTransfer, "libusb_bulk_transfer:err="},
    {Msg::UsbTransferBytes, ",n_actual_bytes="},
    {Msg::UsbBytesDropped, "ALERT:[usb] bytes after the answer dropped: "},
    {Msg::UsbNoDevice, "ALERT:[usb] find no usb device "},
    {Msg::UsbDevices, "ALERT:[usb] find usb device "},
    {Msg::UsbConnected, "ALERT:[usb] connect ok"},
    {Msg::UsbSendFailed, "ALERT:[print]] send error! "},
    {Msg::UsbRefused, "ALERT:[print]] ：错误信息 "},
    {Msg::UsbAnswer, "msg_response:["},
    {Msg::UsbNotOurs, "1111111111111111111111:["},
};

static_assert(qvmsg::complete(kTexts), "one text for each message, in the order of the enum");

}  // namespace

// Whatever lookup returns for a value outside the table, such as Count, is decided by qvmsg.
const char* text(Msg msg) { return qvmsg::lookup(kTexts, msg); }

}  // namespace qvtransport
