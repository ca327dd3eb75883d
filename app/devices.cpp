#include "devices.h"

#include <pappl/pappl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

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
    UriCheck check = check_device_uri(device_uri ? device_uri : "", nullptr, false);
    if (!check.ok) {
        papplDeviceError(device, "Unsupported device URI '%s': %s", device_uri ? device_uri : "", check.reason.c_str());
        return false;
    }
    papplDeviceSetData(device, new DeviceHandle{check.uri, nullptr});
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

namespace {

bool host_name_text(const std::string& host) {
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
    bool letter = false;
    for (char c : host) {
        if (isalpha(static_cast<unsigned char>(c))) letter = true;
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    return letter;  // all digits and dots is a (broken) address, not a name
}

bool known_usb_product(unsigned long id) { return id == 561 || id == 614; }

// The printers take jobs on this TCP port only.
constexpr unsigned long kJobPort = 16002;

UriCheck refuse(const std::string& reason) {
    UriCheck check;
    check.reason = reason;
    return check;
}

}  // namespace

std::string resolve_ipv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return "";
    char text[INET_ADDRSTRLEN] = "";
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return text;
}

UriCheck check_device_uri(const std::string& uri, const char* driver, bool resolve) {
    if (uri.size() > 1024) return refuse("The device URI is too long.");
    for (char c : uri)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return refuse("The device URI contains spaces or control characters.");
    const size_t colon = uri.find("://");
    if (colon == std::string::npos) return refuse("'" + uri + "' is not a device URI (scheme://address).");
    const std::string scheme = uri.substr(0, colon);
    std::string rest = uri.substr(colon + 3);
    DeviceUri parsed;
    if (scheme == "socket") {
        // "Network Printer": host[:port][/], the brand of the chosen driver.
        parsed.brand = driver && std::strcmp(driver, "jnback") == 0 ? Brand::JN : Brand::Quorvanta;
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
        if (!ipv4(rest)) {
            if (!host_name_text(rest))
                return refuse("'" + rest + "' is neither an IPv4 address nor a host name.");
            if (resolve && resolve_ipv4(rest).empty())
                return refuse("The host name '" + rest + "' has no IPv4 address.");
            parsed.host_name = rest;
        }
        parsed.address = rest;
        UriCheck check;
        check.ok = true;
        check.uri = parsed;
        return check;
    }
    if (scheme == "qvback") {
        parsed.brand = Brand::Quorvanta;
    } else if (scheme == "jnback") {
        parsed.brand = Brand::JN;
    } else {
        return refuse("Unknown scheme '" + scheme + "': use qvback://, jnback:// or socket://.");
    }
    const size_t slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    const std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (host == "usb_qvr_printer" || host == "usb_jn_printer") {
        const char* own = parsed.brand == Brand::JN ? "usb_jn_printer" : "usb_qvr_printer";
        if (host != own) return refuse("'" + host + "' is not a " + scheme + " USB printer (use " + own + ").");
        if (!all_digits(tail) || !known_usb_product(std::stoul(tail)))
            return refuse("'" + tail + "' is not a USB product id of these printers (561 or 614).");
        parsed.usb = true;
    } else if (ipv4(host)) {
        if (slash != std::string::npos && !hardware_address(tail))
            return refuse("'" + tail + "' is not a hardware address (aa:bb:cc:dd:ee:ff).");
    } else if (host_name_text(host)) {
        if (slash != std::string::npos && !tail.empty() && !hardware_address(tail))
            return refuse("'" + tail + "' is not a hardware address (aa:bb:cc:dd:ee:ff).");
        if (resolve && resolve_ipv4(host).empty())
            return refuse("The host name '" + host + "' has no IPv4 address.");
        parsed.host_name = host;
    } else {
        return refuse("'" + host + "' is neither an IPv4 address nor a host name.");
    }
    parsed.address = rest;
    if (!parsed.address.empty() && parsed.address.back() == '/') parsed.address.pop_back();
    UriCheck check;
    check.ok = true;
    check.uri = parsed;
    return check;
}

bool parse_device_uri(const std::string& uri, DeviceUri* out) {
    UriCheck check = check_device_uri(uri, nullptr, false);
    if (!check.ok) return false;
    *out = check.uri;
    return true;
}

std::unique_ptr<QVTComuClient> make_client(const DeviceUri& uri) {
    if (uri.usb) return std::make_unique<QVTUsbClient>(uri.address);
    if (!uri.host_name.empty()) {
        // Looked up for each job; a name that does not resolve gives a
        // client that cannot connect, and the job waits as for any printer
        // that does not answer.
        std::string address = resolve_ipv4(uri.host_name);
        const size_t slash = uri.address.find('/');
        if (slash != std::string::npos) address += uri.address.substr(slash);
        return std::make_unique<QVTSocketClient>(address.empty() ? std::string("0.0.0.0") : address);
    }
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
    // The web page's "Network Printer" makes socket://HOST/ URIs. Every
    // printer here speaks the job protocol on its own port, never raw
    // socket printing, so the scheme is ours.
    papplDeviceAddScheme("socket", PAPPL_DEVTYPE_CUSTOM_NETWORK, nullptr, open_device, close_device, read_device,
                         write_device, nullptr, nullptr);
}

}  // namespace qvapp
