#include "devices.h"

#include <pappl/pappl.h>

#include <cctype>

#include "transport/socket_client.h"
#include "transport/usb_client.h"

namespace qvapp {
namespace {

bool all_digits(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool ipv4(const std::string& text) {
    int parts = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 3 || !all_digits(part) || std::stoi(part) > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

// "aa:bb:cc:dd:ee:ff" (any one-character separators, as the transport reads it).
bool hardware_address(const std::string& text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i % 3 == 2) {
            if (isalnum(static_cast<unsigned char>(text[i]))) return false;
        } else if (!isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

bool list_devices(Brand brand, pappl_device_cb_t cb, void* data) {
    for (const auto& device : found_devices(discover(brand), brand))
        if (cb(device.info.c_str(), device.uri.c_str(), device.device_id.c_str(), data)) return true;
    return false;
}

bool list_quorvanta(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t, void*) {
    return list_devices(Brand::Quorvanta, cb, data);
}

bool list_jn(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t, void*) {
    return list_devices(Brand::JN, cb, data);
}

bool open_device(pappl_device_t* device, const char* device_uri, const char*) {
    DeviceUri uri;
    if (!device_uri || !parse_device_uri(device_uri, &uri)) {
        papplDeviceError(device, "Unsupported device URI '%s'.", device_uri ? device_uri : "");
        return false;
    }
    papplDeviceSetData(device, new DeviceHandle{uri});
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

const char* scheme_of(Brand brand) { return brand == Brand::JN ? "jnback" : "qvback"; }
const char* discovery_word(Brand brand) { return brand == Brand::JN ? "JN" : "Quorvanta"; }
const char* model_prefix(Brand brand) { return brand == Brand::JN ? "JN" : "QVR"; }

bool parse_device_uri(const std::string& uri, DeviceUri* out) {
    DeviceUri parsed;
    std::string rest;
    if (uri.rfind("qvback://", 0) == 0) {
        parsed.brand = Brand::Quorvanta;
    } else if (uri.rfind("jnback://", 0) == 0) {
        parsed.brand = Brand::JN;
    } else {
        return false;
    }
    rest = uri.substr(9);
    const size_t slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    const std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (host == "usb_qvr_printer" || host == "usb_jn_printer") {
        if (!all_digits(tail) || std::stol(tail) > 0xFFFF) return false;
        parsed.usb = true;
    } else if (!ipv4(host) || (slash != std::string::npos && !hardware_address(tail))) {
        return false;
    }
    parsed.address = rest;
    *out = parsed;
    return true;
}

std::unique_ptr<QVTComuClient> make_client(const DeviceUri& uri) {
    if (uri.usb) return std::make_unique<QVTUsbClient>(uri.address);
    return std::make_unique<QVTSocketClient>(uri.address);
}

std::vector<FoundDevice> found_devices(const DiscoveryMap& found, Brand brand) {
    std::vector<FoundDevice> devices;
    for (const auto& [address, description] : found) {
        DeviceUri uri;
        const std::string text = std::string(scheme_of(brand)) + "://" + address;
        if (!parse_device_uri(text, &uri)) continue;  // nothing a job could reach
        FoundDevice device;
        device.info = std::string(model_prefix(brand)) + " " + description;
        device.uri = text;
        std::string model;
        for (char c : description) model += (c == ';' || c == ':') ? ' ' : c;
        device.device_id = std::string("MFG:") + discovery_word(brand) + ";MDL:" + model + ";CMD:PDF,TIFF;";
        devices.push_back(device);
    }
    return devices;
}

DiscoveryMap discover(Brand brand) {
    DiscoveryMap found;
    {
        QVTSocketClient net;
        net.QVTFind(found, discovery_word(brand));
    }
    QVTUsbClient usb;
    usb.QVTFind(found, discovery_word(brand));
    return found;
}

void register_device_schemes() {
    papplDeviceAddScheme("qvback", PAPPL_DEVTYPE_CUSTOM_NETWORK, list_quorvanta, open_device, close_device,
                         read_device, write_device, nullptr, nullptr);
    papplDeviceAddScheme("jnback", PAPPL_DEVTYPE_CUSTOM_NETWORK, list_jn, open_device, close_device,
                         read_device, write_device, nullptr, nullptr);
}

}  // namespace qvapp
