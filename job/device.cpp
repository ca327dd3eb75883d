#include "job/device.h"

#include <cctype>

#include "transport/socket_client.h"
#include "transport/usb_client.h"

namespace qvjob {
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

bool usb_host(const std::string& host) {
    for (const auto* brand = qvbrand::begin(); brand != qvbrand::end(); ++brand)
        if (host == brand->usb_host) return true;
    return false;
}

std::optional<DeviceAddress> refuse(std::string* why, const char* reason) {
    if (why) *why = reason;
    return std::nullopt;
}

}  // namespace

std::optional<DeviceAddress> parse_device_address(qvbrand::Brand brand, const std::string& address,
                                                  std::string* why) {
    DeviceAddress device;
    device.brand = brand;
    device.address = address;
    const size_t slash = address.find('/');
    const std::string host = address.substr(0, slash);
    const std::string tail = slash == std::string::npos ? "" : address.substr(slash + 1);
    if (usb_host(host)) {
        if (!all_digits(tail) || std::stol(tail) > 0xFFFF)
            return refuse(why, "a USB printer's address ends in its decimal product id");
        device.usb = true;
        return device;
    }
    if (!ipv4(host)) return refuse(why, "the printer's address is not an IPv4 address");
    if (slash != std::string::npos && !hardware_address(tail))
        return refuse(why, "what follows the address is not a hardware address");
    return device;
}

std::optional<DeviceAddress> parse_device_uri(const std::string& uri, std::string* why) {
    for (const auto* brand = qvbrand::begin(); brand != qvbrand::end(); ++brand) {
        const std::string prefix = std::string(brand->scheme) + "://";
        if (uri.compare(0, prefix.size(), prefix) == 0)
            return parse_device_address(brand->brand, uri.substr(prefix.size()), why);
    }
    return refuse(why, "the URI's scheme is not one of this driver's");
}

std::unique_ptr<QVTComuClient> make_client(const DeviceAddress& device) {
    if (device.usb) return std::make_unique<QVTUsbClient>(device.address);
    return std::make_unique<QVTSocketClient>(device.address);
}

DiscoveryMap discover(qvbrand::Brand brand) {
    DiscoveryMap found;
    const std::string word = qvbrand::info(brand).discovery_word;
    {
        QVTSocketClient net;
        net.QVTFind(found, word);
    }
    QVTUsbClient usb;
    usb.QVTFind(found, word);
    return found;
}

}  // namespace qvjob
