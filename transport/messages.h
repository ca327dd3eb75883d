#pragma once
// The transports' fixed texts: what the network and USB links log, worded
// as installations have always logged them (their misspellings included:
// administrators and their scripts search for them). A comment says what
// the caller adds.
namespace qvtransport {

enum class Msg {
    SocketCreateFailed,
    SocketIp,                     // + the address
    SocketMac,                    // + the hardware address
    SocketMacUnreadable,          // + the hardware address
    ReceiveTimeoutFailed,
    SendTimeoutFailed,
    WakeUp,
    NeverReady,
    ConnectFailed,
    WakeSocketFailed,             // + the system's reason
    WakePacketTo,                 // + the address + WakePacketNotSent + the system's reason
    WakePacketNotSent,
    BroadcastAddress,             // + the address
    DiscoveryReceive,
    DiscoveryReply,               // + the reply
    DiscoveryBadHardwareAddress,  // + the sender + ": " + the field
    DiscoveryTooMany,             // + the printer left out
    DiscoveryBegin,
    DiscoverySend,                // + the brand word
    UsbProductId,                 // + the product id
    UsbInitFailed,                // + libusb's code
    UsbInitOk,
    UsbBegin,                     // + the product id
    UsbOpening,                   // + the product id
    UsbOpenFailed,
    UsbClaimFailed,               // + libusb's code
    UsbWriteFailed,               // + libusb's code
    UsbReadFailed,                // + libusb's code
    UsbReadFailedBytes,           // + bytes read
    UsbTransfer,                  // + code + UsbTransferBytes + bytes read
    UsbTransferBytes,
    UsbBytesDropped,              // + how many
    UsbNoDevice,
    UsbDevices,                   // + how many
    UsbConnected,                 // + the product id
    UsbSendFailed,
    UsbRefused,                   // + the printer's answer
    UsbAnswer,                    // + the answer + "]"
    UsbNotOurs,                   // + the answer + "]"
    Count
};

const char* text(Msg msg);

}  // namespace qvtransport
