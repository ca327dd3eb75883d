#include "backend/listing.h"

#include <cups/backend.h>

#include <algorithm>
#include <functional>

#include "common/brand.h"
#include "common/log.h"
#include "backend/messages.h"
#include "transport/socket_client.h"
#include "transport/usb_client.h"

static_assert(kMaxListedDevices >= kMaxNetworkPrinters + 2, "every network printer and both USB ids are listed");

namespace {

// The scheduler takes device-make-and-model and device-info as text of at
// most 127 bytes.
constexpr size_t kMaxFieldBytes = 127;

bool uri_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == ':' || c == '/';
}

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a
// well-formed one.
size_t utf8_sequence(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return length;
}

// A printer's description as the scheduler can show it: one line of
// well-formed UTF-8 ('?' for anything else), cut on a character boundary to
// `limit` bytes.
std::string clean_description(const std::string& text, size_t limit) {
    std::string clean;
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8_sequence(text, i);
        std::string piece = length == 0 ? "?" : text.substr(i, length);
        const auto first = static_cast<unsigned char>(piece[0]);
        if (first < 0x20 || first == 0x7f) piece = "?";
        if (clean.size() + piece.size() > limit) break;
        clean += piece;
        i += length == 0 ? 1 : length;
    }
    return clean;
}

// The scheduler reads the quoted fields with backslash escapes, as the CUPS
// backends write them: a quote in a printer's description must not end the
// field early.
std::string quoted(const std::string& text) {
    std::string field = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') field += '\\';
        field += c;
    }
    return field + "\"";
}

void print(const DiscoveryMap& found, const std::string& brand, size_t& listed) {
    const std::string lines = device_lines(found, brand, kMaxListedDevices - listed);
    if (lines.empty()) return;
    listed += static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')) + 1;
    qvlog::out(lines);
}

}  // namespace

void findprinter(DiscoveryMap& found, std::string brand) {
    findprinter(found, brand, [](const DiscoveryMap&) {});
}

void findprinter(DiscoveryMap& found, const std::string& brand,
                 const std::function<void(const DiscoveryMap&)>& network_done) {
    QVTSocketClient net;
    net.QVTFind(found, brand);
    network_done(found);
    QVTUsbClient usb;
    usb.QVTFind(found, brand);
    // Destroyed in reverse order: the USB client first, as the listing
    // releases the bus before the sockets.
}

std::string device_lines(const DiscoveryMap& found, const std::string& brand, size_t limit) {
    const qvbrand::BrandInfo& info = qvbrand::info(qvbrand::from_discovery_word(brand));
    const std::string scheme = std::string("file ") + info.scheme + "://";
    const std::string prefix = std::string(info.model_prefix) + " ";
    std::string text;
    size_t lines = 0;
    for (const auto& [address, description] : found) {
        if (lines == limit) {
            qvlog::err(qvback::text(qvback::Msg::ListingTooMany) + std::to_string(kMaxListedDevices) +
                       qvback::text(qvback::Msg::ListingNotListed) + address);
            continue;
        }
        // The address goes into the URI as it is; the discovery code only
        // makes safe ones, and anything else would bend the line.
        if (address.empty() || !std::all_of(address.begin(), address.end(), uri_char)) {
            qvlog::err(qvback::text(qvback::Msg::ListingBadAddress) + address);
            continue;
        }
        const std::string field = " " + quoted(prefix + clean_description(description, kMaxFieldBytes - prefix.size()));
        text += scheme + address + field + field + "\n";
        ++lines;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

int run_listing(const std::string& brand) {
    qvlog::err(qvback::text(qvback::Msg::ListingBegin));
    // The network printers are written as soon as the network is done, so
    // that a slow USB device cannot keep them from the scheduler. The
    // network addresses (digits) sort before the USB ones, so the lines
    // still come in key order.
    DiscoveryMap found, network;
    size_t listed = 0;
    findprinter(found, brand, [&](const DiscoveryMap& so_far) {
        network = so_far;
        print(network, brand, listed);
    });
    DiscoveryMap usb;
    for (const auto& entry : found)
        if (!network.count(entry.first)) usb.insert(entry);
    print(usb, brand, listed);
    return CUPS_BACKEND_OK;
}
