#pragma once
// A device client whose "transport" is memory: what the protocol writes is
// collected (with the size of every write), responses are served from bytes
// the test prepared.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/comu_client.h"

namespace qvtest {

class MemClient : public QVTComuClient {
public:
    std::string wire;
    std::vector<int> writes;
    std::string input;
    size_t pos = 0;
    std::function<void(size_t)> before_write;  // gets the index of the write

    int connect_device() override { return 0; }
    bool write_data(const void* data, int length) override;
    bool read_data(void* buffer, int length) override;
    void disconect_device() override {}
    void QVTFind(DiscoveryMap&, std::string) override {}
    bool get_response(std::string& json) override;

    // A frame with no JSON text and no document.
    bool send_empty_frame(uint16_t code);
};

}  // namespace qvtest
