#include "transport/usb_client.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/brand.h"
#include "common/log.h"
#include "transport/messages.h"
#include "common/numbers.h"

namespace {

constexpr uint16_t kVendorId = 0x206D;
constexpr unsigned int kProductIds[] = {561, 614};
constexpr int kInterface = 0;
constexpr unsigned char kEndpointOut = 0x01;
constexpr unsigned char kEndpointIn = 0x81;
constexpr unsigned int kWriteTimeoutMs = 0;  // a busy printer may hold data back for long
constexpr unsigned int kReadTimeoutMs = 3000;
constexpr int kResponseBuffer = 10240;
constexpr size_t kFrameHeader = 12;
constexpr int kDebugLevel = 3;
// Discovery's time for opening one printer and writing the query; the
// answer then has the whole read timeout, as a printer waking up needs it.
// Both product ids together stay within 10 s, well inside the scheduler's
// patience for a device listing, whatever a device does.
constexpr auto kDiscoveryQuery = std::chrono::seconds(2);

// A libusb result as the scheduler's log shows it: the signed number, then
// libusb's name for it, with nothing in between.
std::string code_text(int code) { return std::to_string(code) + libusb_error_name(code); }

// The product id part of a device address. The conversion must not take the
// backend down on a bad URI, and a number that does not fit an int names no
// printer, so both give 0, which opens nothing.
unsigned int product_id_from_text(const std::string& text) {
    const long value = leading_int(text);
    if (value < INT_MIN || value > INT_MAX) return 0;
    return static_cast<unsigned int>(static_cast<int>(value));
}

struct DeviceListOwner {
    libusb_device** list = nullptr;
    ~DeviceListOwner() {
        if (list) libusb_free_device_list(list, 1);
    }
};

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

UsbResponse parse_usb_response(const unsigned char* data, size_t received, std::string& json,
                               size_t* frame_length) {
    if (received < kFrameHeader) return UsbResponse::Refused;
    const int32_t total = static_cast<int32_t>(le32(&data[2]));
    const size_t json_length = size_t(data[10]) | size_t(data[11]) << 8;
    // A total below the header's own size says nothing about where the
    // frame ends; the text's length then does.
    const size_t end = total >= static_cast<int32_t>(kFrameHeader) ? static_cast<size_t>(total)
                                                                    : kFrameHeader + json_length;
    if (end > kMaxUsbResponseFrame) return UsbResponse::Refused;
    // A text that runs past its own frame is refused rather than read
    // beyond it.
    if (kFrameHeader + json_length > end) return UsbResponse::Refused;
    if (received < end) return UsbResponse::Incomplete;
    const char* text = reinterpret_cast<const char*>(&data[kFrameHeader]);
    size_t length = 0;
    while (length < json_length && text[length] != '\0') ++length;
    json.assign(text, length);
    if (frame_length) *frame_length = end;
    return UsbResponse::Accepted;
}

void QVTUsbClient::ContextCloser::operator()(libusb_context* context) const { libusb_exit(context); }

void QVTUsbClient::HandleCloser::operator()(libusb_device_handle* handle) const { libusb_close(handle); }

QVTUsbClient::QVTUsbClient() { client_init(); }

QVTUsbClient::QVTUsbClient(std::string address) {
    client_init();
    const size_t slash = address.find('/');
    if (slash == std::string::npos) return;
    product_id = product_id_from_text(address.substr(slash + 1));
    qvlog::err(qvtransport::text(qvtransport::Msg::UsbProductId) + std::to_string(product_id));
}

QVTUsbClient::~QVTUsbClient() {
    disconect_device();
    usb_context.reset();
}

void QVTUsbClient::client_init() {
    dev_handle.reset();
    interface_claimed = false;
    usb_context.reset();
    product_id = 0;

    libusb_context* context = nullptr;
    const int rc = libusb_init(&context);
    if (rc != 0) {
        qvlog::err(qvtransport::text(qvtransport::Msg::UsbInitFailed) + code_text(rc));
    } else {
        usb_context.reset(context);
        qvlog::err(qvtransport::text(qvtransport::Msg::UsbInitOk));
    }
    // Without a context libusb would fall back on a default one that was
    // never created.
    if (usb_context) libusb_set_option(usb_context.get(), LIBUSB_OPTION_LOG_LEVEL, kDebugLevel);
}

int QVTUsbClient::connect_device() {
    // A handle left open by an earlier failed claim would otherwise be lost.
    disconect_device();

    qvlog::err(qvtransport::text(qvtransport::Msg::UsbBegin) + std::to_string(product_id));
    // Product ids are 16 bits on the bus; a larger number must not wrap
    // round onto some other printer.
    if (usb_context && product_id <= 0xFFFF) {
        dev_handle.reset(libusb_open_device_with_vid_pid(usb_context.get(), kVendorId,
                                                         static_cast<uint16_t>(product_id)));
    }
    qvlog::err(qvtransport::text(qvtransport::Msg::UsbOpening) + std::to_string(product_id));
    if (!dev_handle) {
        qvlog::err(qvtransport::text(qvtransport::Msg::UsbOpenFailed));
        return -1;
    }

    libusb_set_auto_detach_kernel_driver(dev_handle.get(), 1);
    const int rc = libusb_claim_interface(dev_handle.get(), kInterface);
    if (rc != 0) {
        qvlog::err(qvtransport::text(qvtransport::Msg::UsbClaimFailed) + code_text(rc));
        return -1;
    }
    interface_claimed = true;
    libusb_reset_device(dev_handle.get());
    return 0;
}

unsigned int QVTUsbClient::bounded(unsigned int timeout_ms) const {
    if (!discovery_deadline) return timeout_ms;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*discovery_deadline -
                                                                           std::chrono::steady_clock::now());
    // libusb reads 0 as "no limit": the last moment still gets 1 ms.
    const unsigned int left_ms = left.count() < 1 ? 1u : static_cast<unsigned int>(left.count());
    return timeout_ms == 0 ? left_ms : std::min(timeout_ms, left_ms);
}

bool QVTUsbClient::write_data(const void* data, int length) {
    int rc = LIBUSB_ERROR_NO_DEVICE;
    if (length < 0) {
        rc = LIBUSB_ERROR_INVALID_PARAM;
    } else if (dev_handle) {
        int transferred = 0;
        // libusb takes a mutable buffer for both directions; OUT data is only read.
        rc = libusb_bulk_transfer(dev_handle.get(), kEndpointOut,
                                  static_cast<unsigned char*>(const_cast<void*>(data)), length,
                                  &transferred, bounded(kWriteTimeoutMs));
    }
    if (rc != 0) {
        qvlog::err(qvtransport::text(qvtransport::Msg::UsbWriteFailed) + code_text(rc));
        return false;
    }
    return true;
}

bool QVTUsbClient::read_data(void* buffer, int length) {
    int rc = LIBUSB_ERROR_NO_DEVICE;
    int transferred = 0;
    if (length < 0) {
        rc = LIBUSB_ERROR_INVALID_PARAM;
    } else if (dev_handle) {
        rc = libusb_bulk_transfer(dev_handle.get(), kEndpointIn, static_cast<unsigned char*>(buffer),
                                  length, &transferred, bounded(kReadTimeoutMs));
    }
    if (rc != 0) {
        qvlog::err(qvtransport::text(qvtransport::Msg::UsbReadFailed) + code_text(rc));
        qvlog::err(qvtransport::text(qvtransport::Msg::UsbReadFailedBytes) + std::to_string(transferred));
        return false;
    }
    return transferred >= length;
}

bool QVTUsbClient::get_response(std::string& json) {
    // A printer may send its answer in several transfers (the header first,
    // say), and one that ends on a packet boundary without a zero-length
    // packet ends the transfer only at its timeout: read until the frame's
    // own length has arrived, within one read timeout for the whole frame.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    std::vector<unsigned char> frame;
    std::vector<unsigned char> chunk(kResponseBuffer, 0);
    for (;;) {
        int transferred = 0;
        int rc = LIBUSB_ERROR_NO_DEVICE;
        if (dev_handle) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const unsigned int timeout = left.count() < 1 ? 1u : static_cast<unsigned int>(left.count());
            rc = libusb_bulk_transfer(dev_handle.get(), kEndpointIn, chunk.data(), kResponseBuffer,
                                      &transferred, bounded(timeout));
        }
        qvlog::err(qvtransport::text(qvtransport::Msg::UsbTransfer) + std::to_string(rc) +
                   qvtransport::text(qvtransport::Msg::UsbTransferBytes) + std::to_string(transferred));
        frame.insert(frame.end(), chunk.begin(), chunk.begin() + std::max(transferred, 0));
        if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) return false;

        if (frame.size() >= kFrameHeader) {
            size_t length = 0;
            const UsbResponse result = parse_usb_response(frame.data(), frame.size(), json, &length);
            if (result == UsbResponse::Refused) return false;
            if (result == UsbResponse::Accepted) {
                if (frame.size() > length) {
                    qvlog::err(qvtransport::text(qvtransport::Msg::UsbBytesDropped) +
                               std::to_string(frame.size() - length));
                }
                return true;
            }
        }
        if (rc == LIBUSB_ERROR_TIMEOUT || Clock::now() >= deadline) break;
    }
    if (frame.size() < kFrameHeader) return false;

    // The frame is longer than what arrived in time.
    std::string dump;
    dump.reserve(frame.size() * 3);
    char hex[4];
    for (const unsigned char byte : frame) {
        std::snprintf(hex, sizeof hex, "%02x ", byte);
        dump += hex;
    }
    qvlog::err(dump);
    return false;
}

void QVTUsbClient::disconect_device() {
    if (!dev_handle) return;
    if (interface_claimed) libusb_release_interface(dev_handle.get(), kInterface);
    interface_claimed = false;
    dev_handle.reset();
}

void QVTUsbClient::QVTFind(DiscoveryMap& found, std::string brand) {
    DeviceListOwner devices;
    const ssize_t count = usb_context ? libusb_get_device_list(usb_context.get(), &devices.list) : 0;
    if (count <= 0) {
        qvlog::err(qvtransport::text(qvtransport::Msg::UsbNoDevice));
        return;
    }
    qvlog::err(qvtransport::text(qvtransport::Msg::UsbDevices) + std::to_string(count));
    // The list only tells whether there is a bus worth trying.
    libusb_free_device_list(devices.list, 1);
    devices.list = nullptr;

    for (const unsigned int id : kProductIds) {
        product_id = id;
        // One printer that never takes or never answers the query must not
        // hold up the listing: every transfer with it ends by this time.
        discovery_deadline = std::chrono::steady_clock::now() + kDiscoveryQuery;
        find_one(found, brand);
        discovery_deadline.reset();
    }
}

void QVTUsbClient::find_one(DiscoveryMap& found, const std::string& brand) {
    if (connect_device() != 0) return;
    qvlog::err(qvtransport::text(qvtransport::Msg::UsbConnected) + std::to_string(product_id));

    std::string text;
    if (query_dev_config() != 0) {
        qvlog::err(qvtransport::text(qvtransport::Msg::UsbSendFailed));
        disconect_device();
        return;
    }
    // The answer gets its own read timeout, not what the query left of it.
    discovery_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    if (get_config_query_response(text) != 0) {
        qvlog::err(qvtransport::text(qvtransport::Msg::UsbRefused) + text);
        disconect_device();
        return;
    }
    qvlog::err(qvtransport::text(qvtransport::Msg::UsbAnswer) + text + "]");
    if (text.find(brand) == std::string::npos) {
        qvlog::err(qvtransport::text(qvtransport::Msg::UsbNotOurs) + text + "]");
        disconect_device();
        return;
    }
    const std::string key =
        std::string(qvbrand::info(qvbrand::from_discovery_word(brand)).usb_host) + "/" + std::to_string(product_id);
    const size_t dot = text.find('.');
    found[key] = dot == std::string::npos ? text : text.substr(dot + 1);
    disconect_device();
}
