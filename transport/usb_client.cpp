#include "transport/usb_client.h"

#include <libusb.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/log.h"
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

UsbResponse parse_usb_response(const unsigned char* data, size_t received, std::string& json) {
    if (received < kFrameHeader) return UsbResponse::Refused;
    const int32_t total = static_cast<int32_t>(le32(&data[2]));
    if (static_cast<int64_t>(received) < total) return UsbResponse::Incomplete;
    const size_t json_length = size_t(data[10]) | size_t(data[11]) << 8;
    // A frame whose text runs past what arrived is refused rather than read
    // beyond the transfer.
    if (kFrameHeader + json_length > received) return UsbResponse::Refused;
    const char* text = reinterpret_cast<const char*>(&data[kFrameHeader]);
    size_t end = 0;
    while (end < json_length && text[end] != '\0') ++end;
    json.assign(text, end);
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
    qvlog::err("ALERT:[usb] product_id:" + std::to_string(product_id));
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
        qvlog::err("ALERT:[usb] libusb_init_error:" + code_text(rc));
    } else {
        usb_context.reset(context);
        qvlog::err("ALERT:[usb] libusb_init_OK:");
    }
    // Without a context libusb would fall back on a default one that was
    // never created.
    if (usb_context) libusb_set_option(usb_context.get(), LIBUSB_OPTION_LOG_LEVEL, kDebugLevel);
}

int QVTUsbClient::connect_device() {
    // A handle left open by an earlier failed claim would otherwise be lost.
    disconect_device();

    qvlog::err("ALERT:[usb] begin" + std::to_string(product_id));
    // Product ids are 16 bits on the bus; a larger number must not wrap
    // round onto some other printer.
    if (usb_context && product_id <= 0xFFFF) {
        dev_handle.reset(libusb_open_device_with_vid_pid(usb_context.get(), kVendorId,
                                                         static_cast<uint16_t>(product_id)));
    }
    qvlog::err("ALERT:[usb] 开始链接打印机" + std::to_string(product_id));
    if (!dev_handle) {
        qvlog::err("ALERT:[usb] 链接打印机失败！");
        return -1;
    }

    libusb_set_auto_detach_kernel_driver(dev_handle.get(), 1);
    const int rc = libusb_claim_interface(dev_handle.get(), kInterface);
    if (rc != 0) {
        qvlog::err("ALERT:[usb] libusb_claim_interface error:" + code_text(rc));
        return -1;
    }
    interface_claimed = true;
    libusb_reset_device(dev_handle.get());
    return 0;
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
                                  &transferred, kWriteTimeoutMs);
    }
    if (rc != 0) {
        qvlog::err("ALERT:[usb] bulk_transfer write error:" + code_text(rc));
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
                                  length, &transferred, kReadTimeoutMs);
    }
    if (rc != 0) {
        qvlog::err("ALERT:[usb] bulk_transfer read error:" + code_text(rc));
        qvlog::err("ALERT:[usb] bulk_transfer read error,n_actual_bytes:" + std::to_string(transferred));
        return false;
    }
    return transferred >= length;
}

bool QVTUsbClient::get_response(std::string& json) {
    std::vector<unsigned char> buffer(kResponseBuffer, 0);
    int transferred = 0;
    int rc = LIBUSB_ERROR_NO_DEVICE;
    if (dev_handle) {
        rc = libusb_bulk_transfer(dev_handle.get(), kEndpointIn, buffer.data(), kResponseBuffer,
                                  &transferred, kReadTimeoutMs);
    }
    qvlog::err("libusb_bulk_transfer:err=" + std::to_string(rc) +
               ",n_actual_bytes=" + std::to_string(transferred));
    if (rc != 0) return false;
    const size_t received = static_cast<size_t>(transferred);
    const UsbResponse result = parse_usb_response(buffer.data(), received, json);
    if (result != UsbResponse::Incomplete) return result == UsbResponse::Accepted;

    std::string dump;
    dump.reserve(received * 3);
    char hex[4];
    for (size_t i = 0; i < received; ++i) {
        std::snprintf(hex, sizeof hex, "%02x ", buffer[i]);
        dump += hex;
    }
    qvlog::out(dump);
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
        qvlog::err("ALERT:[usb] find no usb device ");
        return;
    }
    qvlog::err("ALERT:[usb] find usb device " + std::to_string(count));
    // The list only tells whether there is a bus worth trying.
    libusb_free_device_list(devices.list, 1);
    devices.list = nullptr;

    for (const unsigned int id : kProductIds) {
        product_id = id;
        if (connect_device() != 0) continue;
        qvlog::err("ALERT:[usb] connect ok" + std::to_string(product_id));

        std::string text;
        if (query_dev_config() != 0) {
            qvlog::err("ALERT:[print]] send error! ");
            disconect_device();
            continue;
        }
        if (get_config_query_response(text) != 0) {
            qvlog::err("ALERT:[print]] ：错误信息 " + text);
            disconect_device();
            continue;
        }
        qvlog::out("msg_response:[" + text + "]");
        if (text.find(brand) == std::string::npos) {
            qvlog::out("1111111111111111111111:[" + text + "]");
            disconect_device();
            continue;
        }
        const std::string key =
            std::string(brand == "JN" ? "usb_jn_printer" : "usb_qvr_printer") + "/" + std::to_string(product_id);
        const size_t dot = text.find('.');
        found[key] = dot == std::string::npos ? text : text.substr(dot + 1);
        disconect_device();
    }
}
