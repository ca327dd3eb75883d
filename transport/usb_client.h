#pragma once
// The USB device client: frames over bulk endpoints 0x01/0x81 of interface 0.
#include <string>

#include "comu_client.h"

struct libusb_context;
struct libusb_device_handle;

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
    unsigned int product_id = 0;
    libusb_context* usb_context = nullptr;
    libusb_device_handle* dev_handle = nullptr;
};
