// The discovery reply parser: the input's first byte picks the brand word,
// the rest is one datagram (the listener reads at most 128 bytes). Whatever
// it holds, every entry it adds becomes one line of the device listing, so
// none may carry a line break or another control character.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "transport/socket_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string brand = (data[0] & 1) ? "JN" : "Quorvanta";
    std::string datagram(reinterpret_cast<const char*>(data + 1), size - 1);
    if (datagram.size() > 128) datagram.resize(128);
    DiscoveryMap found;
    std::string line = take_discovery_reply(datagram.data(), datagram.size(), brand, "192.0.2.7", found);
    auto clean = [](const std::string& s) {
        for (unsigned char c : s)
            if (c < 0x20 || c == 0x7f) return false;
        return true;
    };
    qvfuzz::require(clean(line), "log line with a control character");
    qvfuzz::require(found.size() <= 1, "one datagram announced several printers");
    for (const auto& [address, description] : found) {
        qvfuzz::require(clean(address) && clean(description), "listing entry with a control character");
        qvfuzz::require(address.rfind("192.0.2.7", 0) == 0, "entry not under its sender's address");
        qvfuzz::require(line.rfind(brand + ".", 0) == 0, "entry from a reply of another brand");
    }
    return 0;
}
