// The device frame: markers, lengths and codes around a JSON text.
#include <endian.h>

#include <algorithm>
#include <cctype>

#include "common/command_runner.h"
#include "common/log.h"
#include "protocol/messages.h"
#include "protocol/comu_client.h"
#include "protocol/frame_limits.h"

QVTComuClient::QVTComuClient() : msg_head(0x55AA), msg_end(0xAA55) {}

QVTComuClient::~QVTComuClient() = default;

bool QVTComuClient::send_msg_header() {
    // Each field goes out little-endian in its own write: head 0x55AA, the 32-bit total length,
    // the code and the reserved field. The caller sends the JSON length and the body. The chain
    // stops at the first failed write.
    uint16_t head = htole16(msg_head);
    uint32_t length = htole32(msg_length);
    uint16_t code = htole16(msg_code);
    uint16_t reserved = htole16(msg_reserved);
    return write_data(&head, 2) && write_data(&length, 4) && write_data(&code, 2) &&
           write_data(&reserved, 2);
}

bool QVTComuClient::send_msg_end() {
    uint16_t end = htole16(msg_end);
    return write_data(&end, 2);
}

std::string QVTComuClient::tosmall(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

ChildStatus QVTComuClient::exec_sh(const qvcmd::Command& command, char* output) {
    const Captured out = qvcmd::capture_command(command);
    // At most 1023 bytes are kept so that the terminator fits, which means output needs room for
    // 1024 bytes, as probe_paper's buffer has.
    const size_t length = std::min<size_t>(out.text.size(), 1023);
    out.text.copy(output, length);
    output[length] = '\0';
    return out.status;
}

bool QVTComuClient::send_request(uint16_t code, const std::string& json) {
    // This check runs before any frame field is changed, so an oversized request leaves the frame
    // state and the link untouched.
    if (json.size() > qvframe::kMaxJsonLength) {
        qvlog::err(qvproto::text(qvproto::Msg::RequestTooLong) + std::to_string(json.size()) + qvproto::text(qvproto::Msg::RequestNotSent));
        return false;
    }
    msg_code = code;
    msg_reserved = 0;
    json_length = static_cast<uint16_t>(json.size());
    // msg_length counts the whole frame: 14 fixed bytes plus the JSON. For example,
    // {"Keywords":"all"} is 18 bytes, giving 32.
    msg_length = qvframe::kFrameOverhead + json_length;
    uint16_t jlen = htole16(json_length);
    return send_msg_header() && write_data(&jlen, 2) && write_data(json.data(), json_length) &&
           send_msg_end();
}
