/*
 * Acts as a device client whose transport is memory: each write appends to wire and records its
 * length in writes, after before_write is told the write's index, and reads consume input from pos
 * onward.
 */
#include "mem_client.h"

#include <cstring>

namespace qvtest {

bool MemClient::write_data(const void* data, int length) {
    if (before_write) before_write(writes.size());
    writes.push_back(length);
    wire.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return true;
}

bool MemClient::read_data(void* buffer, int length) {
    // A short read moves pos to the end, so every later read fails too.
    if (input.size() - pos < static_cast<size_t>(length)) {
        pos = input.size();
        return false;
    }
    memcpy(buffer, input.data() + pos, static_cast<size_t>(length));
    pos += static_cast<size_t>(length);
    return true;
}

bool MemClient::get_response(std::string& json) {
    unsigned char head[12];
    if (!read_data(head, 12)) return false;
    // Bytes 10 and 11 of the header give the text length, low byte first: 0x10 then 0x01 means 272
    // bytes.
    size_t n = head[10] | head[11] << 8;
    std::string text(n, '\0');
    if (n && !read_data(&text[0], static_cast<int>(n))) return false;
    // Copying through c_str keeps only the text before the first zero byte.
    json = text.c_str();
    unsigned char end[2];
    return read_data(end, 2);
}

bool MemClient::send_empty_frame(uint16_t code) {
    msg_code = code;
    msg_reserved = 0;
    json_length = 0;
    msg_length = 14;
    uint16_t zero = 0;
    return send_msg_header() && write_data(&zero, 2) && write_data("", 0) && send_msg_end();
}

}  // namespace qvtest
