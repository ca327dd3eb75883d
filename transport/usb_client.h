#pragma once
// The USB device client: frames over bulk endpoints 0x01/0x81 of interface 0.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "protocol/comu_client.h"

struct libusb_context;
struct libusb_device_handle;

// What the `received` bytes of a response hold. Accepted: `json` is the
// frame's text up to its first zero byte, and *frame_length (when given) how
// many of the bytes the frame takes. Refused: too short for a header, a
// text that runs past the frame, or a frame longer than any answer can be.
// Incomplete: the frame goes on past what arrived.
enum class UsbResponse { Accepted, Refused, Incomplete };
UsbResponse parse_usb_response(const unsigned char* data, size_t received, std::string& json,
                               size_t* frame_length = nullptr);
// The longest answer frame: a header, the most text its length field can
// announce, a trailer.
constexpr size_t kMaxUsbResponseFrame = 12 + 65535 + 2;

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
    // Bounds every transfer by the time left for one printer in discovery.
    unsigned int bounded(unsigned int timeout_ms) const;
    // Opens the printer of `product_id`, asks for its configuration and
    // enters it when it is of `brand`.
    void find_one(DiscoveryMap& found, const std::string& brand);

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
    // Set while discovery talks to a printer: no transfer goes past it.
    std::optional<std::chrono::steady_clock::time_point> discovery_deadline;
};
