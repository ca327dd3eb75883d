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

// Offers each usable found device to PAPPL's callback; a true return from the callback stops the
// listing and is passed on.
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
    // No host lookup at open time (resolve false); a null URI is checked as empty text, which has
    // no "://" and is refused.
    const UriCheck check = check_device_uri(device_uri ? device_uri : "", nullptr, false);
    if (!check.ok) {
        papplDeviceError(device, "Unsupported device URI '%s': %s", device_uri ? device_uri : "",
                         check.reason.c_str());
        return false;
    }
    // The device's data owns the handle until close_device deletes it.
    papplDeviceSetData(device, new DeviceHandle{check.device});
    return true;
}

void close_device(pappl_device_t* device) {
    delete static_cast<DeviceHandle*>(papplDeviceGetData(device));
    // Cleared so the device keeps no pointer to the freed handle.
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
    // Empty text is no port; at most 9 digits keeps the value below 1000000000, so std::stoul
    // cannot overflow.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Letters, digits, '-' and '.', with a letter somewhere: all digits and
// dots is a (broken) address, not a name.
bool host_name_text(const std::string& host) {
    // 253 is the longest DNS name; a leading '-' or '.' is refused.
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
    bool letter = false;
    for (char c : host) {
        if (isalpha(static_cast<unsigned char>(c))) letter = true;
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    return letter;
}

bool dotted_ipv4(const std::string& host) {
    in_addr a;
    // Only the full four-part dotted decimal form passes; inet_pton accepts no shorter forms.
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// The printers' USB product ids (the transport opens no other).
bool known_usb_product(const std::string& id) { return id == "561" || id == "614"; }

// The printers take jobs on this TCP port only.
constexpr unsigned long kJobPort = 16002;

// A refusal carrying only its reason.
UriCheck refuse(const std::string& reason) {
    UriCheck check;
    check.reason = reason;
    return check;
}

UriCheck accept(qvbrand::Brand brand, const std::string& address, bool usb) {
    UriCheck check;
    check.ok = true;
    check.device.brand = brand;
    check.device.address = address;
    check.device.usb = usb;
    return check;
}

// A network address of `brand` that names its host: checked as a name,
// looked up when `resolve` is set.
UriCheck named_host(qvbrand::Brand brand, const std::string& host, const std::string& tail, bool resolve) {
    // The name is checked as text first, so a malformed one is refused without a lookup.
    if (!host_name_text(host)) return refuse("'" + host + "' is neither an IPv4 address nor a host name.");
    if (resolve && resolve_ipv4(host).empty()) return refuse("The host name '" + host + "' has no IPv4 address.");
    std::string why;
    // The rest of the address as job/device.h reads it, with a stand-in
    // address for the name.
    if (!qvjob::parse_device_address(brand, "192.0.2.1" + tail, &why)) return refuse(why + ".");
    // The name itself stays in the address; resolved() turns it into a number when needed.
    return accept(brand, host + tail, false);
}

}  // namespace

// Only the first IPv4 result is used; the text is empty when the lookup fails or gives none.
std::string resolve_ipv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return text;
}

qvjob::DeviceAddress resolved(const qvjob::DeviceAddress& device) {
    if (device.usb) return device;
    const size_t slash = device.address.find('/');
    const std::string host = device.address.substr(0, slash);
    if (dotted_ipv4(host)) return device;
    const std::string address = resolve_ipv4(host);
    if (address.empty()) return device;
    qvjob::DeviceAddress now = device;
    now.address = address + (slash == std::string::npos ? "" : device.address.substr(slash));
    return now;
}

UriCheck check_device_uri(const std::string& uri, const char* driver, bool resolve) {
    // Length, spaces and control bytes are refused first, so the text quoted in later messages
    // holds no control characters.
    if (uri.size() > 1024) return refuse("The device URI is too long.");
    for (char c : uri)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return refuse("The device URI contains spaces or control characters.");
    const size_t colon = uri.find("://");
    if (colon == std::string::npos) return refuse("'" + uri + "' is not a device URI (scheme://address).");
    const std::string scheme = uri.substr(0, colon);
    std::string rest = uri.substr(colon + 3);
    if (scheme == "socket") {
        const qvbrand::Brand brand = qvbrand::from_program_name(driver ? driver : "");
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
        if (dotted_ipv4(rest)) return accept(brand, rest, false);
        return named_host(brand, rest, "", resolve);
    }
    // For the brand schemes the scheme picks the brand; the last match in the table wins.
    const qvbrand::BrandInfo* info = nullptr;
    for (const auto* b = qvbrand::begin(); b != qvbrand::end(); ++b)
        if (scheme == b->scheme) info = b;
    if (!info) return refuse("Unknown scheme '" + scheme + "': use qvback://, jnback:// or socket://.");
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    const size_t slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
    bool some_usb_host = false;
    // A host equal to any brand's USB host marks a USB URI, so one brand's USB host under the
    // other's scheme is refused with the right name.
    for (const auto* b = qvbrand::begin(); b != qvbrand::end(); ++b) some_usb_host |= host == b->usb_host;
    if (some_usb_host) {
        if (host != info->usb_host)
            return refuse("'" + host + "' is not a " + info->scheme + " USB printer (use " + info->usb_host + ").");
        // The path after a USB host must be exactly one of the known product ids.
        if (!known_usb_product(tail.empty() ? "" : tail.substr(1)))
            return refuse("'" + (tail.empty() ? "" : tail.substr(1)) +
                          "' is not a USB product id of these printers (561 or 614).");
    } else if (!dotted_ipv4(host)) {
        // Host names go through named_host; numeric addresses and USB URIs go on to the full
        // parse.
        return named_host(info->brand, host, tail, resolve);
    }
    std::string why;
    // Rebuilt from the scheme and the trimmed rest, so a trailing slash never reaches the parser.
    const auto device = qvjob::parse_device_uri(std::string(info->scheme) + "://" + rest, &why);
    if (!device) return refuse(why.empty() ? "This URI names no printer." : why + ".");
    UriCheck check;
    check.ok = true;
    check.device = *device;
    return check;
}

// Each discovered address becomes a URI of the brand's scheme and is skipped if the parser cannot
// read it. The description's ';' and ':' become spaces in the MDL field, so they cannot break the
// device id's KEY:VALUE; syntax.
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
    // The two brand schemes list discovered devices; socket gets no list callback, so discovery
    // never offers it.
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
