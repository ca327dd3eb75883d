#pragma once
// A device client whose "transport" is memory: what the protocol writes is
// collected (with the size of every write), responses are served from bytes
// the test prepared.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/comu_client.h"

class MemClient : public QVTComuClient {
public:
    std::string wire;
    std::vector<int> writes;
    std::string input;
    size_t pos = 0;
    std::function<void(size_t)> before_write;  // gets the index of the write

    int connect_device() override { return 0; }
    bool write_data(const void* data, int length) override {
        if (before_write) before_write(writes.size());
        writes.push_back(length);
        wire.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return true;
    }
    bool read_data(void* buffer, int length) override {
        if (input.size() - pos < static_cast<size_t>(length)) {
            pos = input.size();
            return false;
        }
        memcpy(buffer, input.data() + pos, static_cast<size_t>(length));
        pos += static_cast<size_t>(length);
        return true;
    }
    void disconect_device() override {}
    void QVTFind(DiscoveryMap&, std::string) override {}
    bool get_response(std::string& json) override {
        unsigned char head[12];
        if (!read_data(head, 12)) return false;
        size_t n = head[10] | head[11] << 8;
        std::string text(n, '\0');
        if (n && !read_data(&text[0], static_cast<int>(n))) return false;
        json = text.c_str();
        unsigned char end[2];
        return read_data(end, 2);
    }

    // A frame with no JSON text and no document.
    bool send_empty_frame(uint16_t code) {
        msg_code = code;
        msg_reserved = 0;
        json_length = 0;
        msg_length = 14;
        uint16_t zero = 0;
        return send_msg_header() && write_data(&zero, 2) && write_data("", 0) && send_msg_end();
    }
};
