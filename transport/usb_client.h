#pragma once
// The USB device client: frames over bulk endpoints 0x01/0x81 of interface 0.
#include <memory>
#include <string>

#include "protocol/comu_client.h"

struct libusb_context;
struct libusb_device_handle;

// What one response transfer of `received` bytes holds. Accepted: `json` is
// the frame's text up to its first zero byte. Refused: too short for a
// header, or the text would run past the transfer. Incomplete: the frame's
// total length is more than arrived.
enum class UsbResponse { Accepted, Refused, Incomplete };
UsbResponse parse_usb_response(const unsigned char* data, size_t received, std::string& json);

class QVTUsbClient : public QVTComuClient {
public:
    QVTUsbClient();
    explicit QVTUsbClient(std::string address);

    int connect_device() override;
    bool write_data(const void* data, int length) override;
    bool read_data(void* buffer, int length) override;
    void disconect_device() override;
    void QVTFind(DiscoveryMap& found, std::string brand) override;
    ~QVTUsbClient() override;
    bool get_response(std::string& json) override;

    void client_init();

private:
    struct ContextCloser {
        void operator()(libusb_context* context) const;
    };
    struct HandleCloser {
        void operator()(libusb_device_handle* handle) const;
    };

    unsigned int product_id = 0;
    std::unique_ptr<libusb_context, ContextCloser> usb_context;
    // Declared after the context: a handle must go before its context.
    std::unique_ptr<libusb_device_handle, HandleCloser> dev_handle;
    // Whether interface 0 is ours, so that closing hands it back (and lets
    // the kernel driver return) instead of leaving that to the descriptor close.
    bool interface_claimed = false;
};
