/*
 * Checks device URIs against the brands' schemes, turns them into a DeviceAddress, and builds the
 * transport client for one. parse_device_uri takes one of two paths. When the host is any brand's
 * USB host name, the tail must be a known product id. Otherwise the host must be an IPv4 address
 * or host name, optionally followed by a hardware address. resolved and make_client look a host
 * name up again each time they run and keep the tail. discover fills one map from network and then
 * USB discovery.
 */
#include "job/device.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>

#include "transport/socket_client.h"
#include "transport/usb_client.h"

namespace qvjob {
namespace {

// Empty text and more than nine characters are refused, so a USB URI with no product id fails
// here.
bool all_digits(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Only the four-part dotted decimal form returns 1, so text like "10.1" goes on to host_name_text,
// which refuses it for lacking a letter.
bool dotted_ipv4(const std::string& host) {
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// Letters, digits, '-' and '.', with a letter somewhere: all digits and
// dots is a (broken) address, not a name.
bool host_name_text(const std::string& host) {
    // At most 253 characters, and the text may not start with '-' or '.'; "-x" is refused.
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
    bool letter = false;
    for (char c : host) {
        if (isalpha(static_cast<unsigned char>(c))) letter = true;
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    return letter;
}

// "aa:bb:cc:dd:ee:ff" (any one-character separators, as the transport reads it).
bool hardware_address(const std::string& text) {
    // 17 is six pairs of hex digits plus five separators, at positions 2, 5, 8, 11 and 14 (i % 3
    // == 2); a separator may be any character that is not a letter or digit.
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

// The printers' USB product ids (the transport opens no other).
bool known_usb_product(const std::string& id) { return id == "561" || id == "614"; }

// Writes the reason only when `why` is given and always returns nullopt, so callers return its
// result directly.
std::optional<DeviceAddress> refuse(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return std::nullopt;
}

}  // namespace

std::optional<DeviceAddress> parse_device_uri(const std::string& uri, std::string* why) {
    // With bytes up to space and DEL refused, neither host nor tail can hold whitespace.
    if (uri.size() > 1024) return refuse(why, "The device URI is too long.");
    for (char c : uri)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return refuse(why, "The device URI contains spaces or control characters.");
    const size_t colon = uri.find("://");
    if (colon == std::string::npos) return refuse(why, "'" + uri + "' is not a device URI (scheme://address).");
    const std::string scheme = uri.substr(0, colon);
    const qvbrand::BrandInfo* info = nullptr;
    // The scheme must equal some brand's scheme exactly; if two brands shared one, the later entry
    // would win.
    for (const auto* b = qvbrand::begin(); b != qvbrand::end(); ++b)
        if (scheme == b->scheme) info = b;
    if (!info) return refuse(why, "Unknown scheme '" + scheme + "': use qvback:// or jnback://.");
    std::string rest = uri.substr(colon + 3);
    // Only one trailing slash is dropped. "host/" becomes "host" with an empty tail and no slash,
    // but "host//" keeps a slash and an empty tail, which hardware_address then refuses.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    const size_t slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    const std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (host.empty()) return refuse(why, "The URI names no printer address.");

    DeviceAddress device;
    device.brand = info->brand;
    // The address keeps the tail (product id or hardware address), because the transports read it
    // from there.
    device.address = rest;
    bool some_usb_host = false;
    for (const auto* b = qvbrand::begin(); b != qvbrand::end(); ++b) some_usb_host |= host == b->usb_host;
    if (some_usb_host) {
        if (host != info->usb_host)
            return refuse(why, "'" + host + "' is not a " + info->scheme + " USB printer (use " + info->usb_host +
                                   ").");
        if (!all_digits(tail) || !known_usb_product(tail))
            return refuse(why, "'" + tail + "' is not a USB product id of these printers (561 or 614).");
        device.usb = true;
        return device;
    }
    if (!dotted_ipv4(host) && !host_name_text(host))
        return refuse(why, "'" + host + "' is neither an IPv4 address nor a host name.");
    // The tail is checked only when a slash remained after the trim; a bare host is a complete
    // network address.
    if (slash != std::string::npos && !hardware_address(tail))
        return refuse(why, "'" + tail + "': what follows the address is not a hardware address (aa:bb:cc:dd:ee:ff).");
    return device;
}

// Only AF_INET results are asked for, and only the first is used; a name with no IPv4 address
// gives "".
std::string resolve_ipv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return "";
    char text[INET_ADDRSTRLEN] = "";
    // The cast holds because the hints restrict results to AF_INET.
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return text;
}

DeviceAddress resolved(const DeviceAddress& device) {
    if (device.usb) return device;
    const size_t slash = device.address.find('/');
    const std::string host = device.address.substr(0, slash);
    if (dotted_ipv4(host)) return device;
    const std::string address = resolve_ipv4(host);
    if (address.empty()) return device;
    DeviceAddress now = device;
    now.address = address + (slash == std::string::npos ? "" : device.address.substr(slash));
    return now;
}

std::unique_ptr<QVTComuClient> make_client(const DeviceAddress& device) {
    // The network client gets the address resolved on this call, which is why a host name is
    // looked up at each connection.
    if (device.usb) return std::make_unique<QVTUsbClient>(device.address);
    return std::make_unique<QVTSocketClient>(resolved(device).address);
}

// The braces destroy the socket client before USB discovery starts; both write into the same map
// using the brand's discovery word.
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
