#include "devices.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pappl/pappl.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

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
    const UriCheck check = check_device_uri(device_uri ? device_uri : "", nullptr, false);
    if (!check.ok) {
        papplDeviceError(device, "Unsupported device URI '%s': %s", device_uri ? device_uri : "",
                         check.reason.c_str());
        return false;
    }
    papplDeviceSetData(device, new DeviceHandle{check.device});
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

bool all_digits(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The printers take jobs on this TCP port only.
constexpr unsigned long kJobPort = 16002;

UriCheck refuse(const std::string& reason) {
    UriCheck check;
    check.reason = reason;
    return check;
}

}  // namespace

UriCheck check_device_uri(const std::string& uri, const char* driver, bool resolve) {
    // The web page's "Network Printer" makes socket://HOST/ URIs: a printer
    // of the chosen driver's brand at that address.
    std::string brand_uri = uri;
    const std::string socket_scheme = "socket://";
    if (uri.compare(0, socket_scheme.size(), socket_scheme) == 0 && uri.size() <= 1024) {
        std::string rest = uri.substr(socket_scheme.size());
        if (!rest.empty() && rest.back() == '/') rest.pop_back();
        if (rest.find('/') != std::string::npos || rest.find('?') != std::string::npos)
            return refuse("A network printer's URI is socket://HOST with nothing after the host.");
        const size_t port_at = rest.rfind(':');
        if (port_at != std::string::npos) {
            const std::string port = rest.substr(port_at + 1);
            if (!all_digits(port) || std::stoul(port) != kJobPort)
                return refuse("These printers take jobs on port " + std::to_string(kJobPort) + " only, not '" +
                              port + "'.");
            rest = rest.substr(0, port_at);
        }
        if (rest.empty()) return refuse("The URI names no printer address.");
        const qvbrand::Brand brand = qvbrand::from_program_name(driver ? driver : "");
        brand_uri = std::string(qvbrand::info(brand).scheme) + "://" + rest;
    }
    const size_t colon = brand_uri.find("://");
    const std::string scheme = brand_uri.substr(0, colon);
    if (colon != std::string::npos && scheme != qvbrand::info(qvbrand::Brand::Quorvanta).scheme &&
        scheme != qvbrand::info(qvbrand::Brand::JN).scheme)
        return refuse("Unknown scheme '" + scheme + "': use qvback://, jnback:// or socket://.");
    std::string why;
    const auto device = qvjob::parse_device_uri(brand_uri, &why);
    if (!device) return refuse(why);
    if (resolve && !device->usb) {
        const std::string host = device->address.substr(0, device->address.find('/'));
        if (qvjob::resolve_ipv4(host).empty()) return refuse("The host name '" + host + "' has no IPv4 address.");
    }
    UriCheck check;
    check.ok = true;
    check.device = *device;
    return check;
}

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
    // The web page's "Network Printer" makes socket://HOST/ URIs. Every
    // printer here speaks the job protocol on its own port, never raw
    // socket printing, so the scheme is ours.
    papplDeviceAddScheme("socket", PAPPL_DEVTYPE_CUSTOM_NETWORK, nullptr, open_device, close_device, read_device,
                         write_device, nullptr, nullptr);
}

}  // namespace qvapp
