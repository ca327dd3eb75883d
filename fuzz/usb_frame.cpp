// The USB answer parser: the input is one bulk transfer as the printer
// delivers it (at most the client's 10240-byte buffer), copied to a buffer
// of exactly the received length so that any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "transport/usb_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 10240) return 0;
    std::vector<unsigned char> transfer(data, data + size);
    std::string json = "untouched";
    UsbResponse result = parse_usb_response(transfer.data(), transfer.size(), json);
    if (result == UsbResponse::Accepted) {
        qvfuzz::require(size >= 12, "accepted a transfer shorter than a header");
        size_t jlen = size_t(data[10]) | size_t(data[11]) << 8;
        qvfuzz::require(json.size() <= jlen && 12 + jlen <= size, "text longer than the frame gives");
        qvfuzz::require(std::memcmp(json.data(), data + 12, json.size()) == 0, "text differs from the frame");
    } else {
        qvfuzz::require(json == "untouched", "a refused transfer changed the text");
    }
    return 0;
}
