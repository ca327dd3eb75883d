// Placeholder until the USB transport lands; finds and opens nothing.
#include "usb_client.h"
QVTUsbClient::QVTUsbClient() {}
QVTUsbClient::QVTUsbClient(std::string) {}
QVTUsbClient::~QVTUsbClient() {}
// Sets up nothing, so connect_device has nothing to open.
void QVTUsbClient::client_init() {}
// Always -1. QVTFind leaves the map unchanged, so callers never see a USB printer.
int QVTUsbClient::connect_device() { return -1; }
bool QVTUsbClient::write_data(const void*, int) { return false; }
bool QVTUsbClient::read_data(void*, int) { return false; }
void QVTUsbClient::disconect_device() {}
void QVTUsbClient::QVTFind(DiscoveryMap&, std::string) {}
bool QVTUsbClient::get_response(std::string&) { return false; }
