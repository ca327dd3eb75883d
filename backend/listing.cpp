#include "backend/listing.h"

#include <cups/backend.h>

#include "common/log.h"
#include "transport/socket_client.h"
#include "transport/usb_client.h"

void findprinter(DiscoveryMap& found, std::string brand) {
    QVTSocketClient net;
    net.QVTFind(found, brand);
    QVTUsbClient usb;
    usb.QVTFind(found, brand);
    // Destroyed in reverse order: the USB client first, as the listing
    // releases the bus before the sockets.
}

namespace {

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

}  // namespace

std::string device_lines(const DiscoveryMap& found, const std::string& brand) {
    const bool jn = brand == "JN";
    const std::string scheme = jn ? "file jnback://" : "file qvback://";
    const std::string prefix = jn ? "JN" : "QVR";
    std::string text;
    for (const auto& [address, description] : found) {
        const std::string field = " " + quoted(prefix + " " + description);
        text += scheme + address + field + field + "\n";
    }
    if (!text.empty()) text.pop_back();
    return text;
}

int run_listing(const std::string& brand) {
    qvlog::err("ALERT: [find printer]  ");
    DiscoveryMap found;
    findprinter(found, brand);
    if (found.empty()) return CUPS_BACKEND_OK;
    qvlog::out(device_lines(found, brand));
    return CUPS_BACKEND_OK;
}
