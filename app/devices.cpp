#include "devices.h"

#include <pappl/pappl.h>


namespace qvapp {
namespace {

bool list_devices(qvbrand::Brand brand, pappl_device_cb_t cb, void* data) {
    for (const auto& device : found_devices(qvjob::discover(brand), brand))
        if (cb(device.info.c_str(), device.uri.c_str(), device.device_id.c_str(), data)) return true;
    return false;
}

bool list_quorvanta(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t, void*) {
    return list_devices(qvbrand::Brand::Quorvanta, cb, data);
}

bool list_jn(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t, void*) {
    return list_devices(qvbrand::Brand::JN, cb, data);
}

bool open_device(pappl_device_t* device, const char* device_uri, const char*) {
    const auto uri = device_uri ? qvjob::parse_device_uri(device_uri) : std::nullopt;
    if (!uri) {
        papplDeviceError(device, "Unsupported device URI '%s'.", device_uri ? device_uri : "");
        return false;
    }
    papplDeviceSetData(device, new DeviceHandle{*uri});
    return true;
}

void close_device(pappl_device_t* device) {
    delete static_cast<DeviceHandle*>(papplDeviceGetData(device));
    papplDeviceSetData(device, nullptr);
}

// Jobs talk to the printer through the device client, never through
// PAPPL's byte stream: the protocol needs whole frames and answers.
ssize_t read_device(pappl_device_t* device, void*, size_t) {
    papplDeviceError(device, "This printer is not read as a byte stream.");
    return -1;
}

ssize_t write_device(pappl_device_t* device, const void*, size_t) {
    papplDeviceError(device, "This printer takes jobs only through its job protocol.");
    return -1;
}

}  // namespace

std::vector<FoundDevice> found_devices(const DiscoveryMap& found, qvbrand::Brand brand) {
    const qvbrand::BrandInfo& info = qvbrand::info(brand);
    std::vector<FoundDevice> devices;
    for (const auto& [address, description] : found) {
        const std::string text = std::string(info.scheme) + "://" + address;
        if (!qvjob::parse_device_uri(text)) continue;  // nothing a job could reach
        FoundDevice device;
        device.info = std::string(info.model_prefix) + " " + description;
        device.uri = text;
        std::string model;
        for (char c : description) model += (c == ';' || c == ':') ? ' ' : c;
        device.device_id = std::string("MFG:") + info.discovery_word + ";MDL:" + model + ";CMD:PDF,TIFF;";
        devices.push_back(device);
    }
    return devices;
}

void register_device_schemes() {
    papplDeviceAddScheme(qvbrand::info(qvbrand::Brand::Quorvanta).scheme, PAPPL_DEVTYPE_CUSTOM_NETWORK,
                         list_quorvanta, open_device, close_device, read_device, write_device, nullptr, nullptr);
    papplDeviceAddScheme(qvbrand::info(qvbrand::Brand::JN).scheme, PAPPL_DEVTYPE_CUSTOM_NETWORK, list_jn,
                         open_device, close_device, read_device, write_device, nullptr, nullptr);
}

}  // namespace qvapp
