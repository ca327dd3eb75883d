/*
 * Helpers the fuzz targets share. require stops the run on a broken property, and the cJSON
 * helpers check answers and tickets. request_jsons takes apart the frames a MemoryClient collected
 * in wire. shell_hazard scans recorded command lines for unquoted shell syntax, and split_input
 * cuts one fuzz input into several fields.
 */
#include "fuzz_support.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvfuzz {

void require(bool ok, const char* what, const std::string& detail) {
    if (ok) return;
    std::fprintf(stderr, "property violated: %s\n%s\n", what, detail.c_str());
    // abort rather than exit, so that libFuzzer treats the run as a crash and keeps the input.
    std::abort();
}

bool is_json_object(const std::string& text) {
    cJSON* doc = cJSON_Parse(text.c_str());
    bool ok = doc && cJSON_IsObject(doc);
    // cJSON_Delete accepts null, so a failed parse needs no separate branch.
    cJSON_Delete(doc);
    return ok;
}

bool json_string(const std::string& text, const char* key, std::string& value) {
    cJSON* doc = cJSON_Parse(text.c_str());
    cJSON* item = doc ? cJSON_GetObjectItem(doc, key) : nullptr;
    bool ok = cJSON_IsString(item) && item->valuestring;
    if (ok) value = item->valuestring;
    cJSON_Delete(doc);
    return ok;
}

namespace {
// Reads `bytes` bytes at `at`, least significant first: the bytes 0x20 0x01 give 0x0120 = 288.
uint32_t le(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}
}  // namespace

bool request_jsons(const std::string& wire, std::vector<std::string>& jsons) {
    size_t at = 0;
    while (at < wire.size()) {
        // A frame has 14 fixed bytes: two marker bytes, a 4-byte total length, four bytes that are
        // not checked, a 2-byte JSON length, and a 2-byte trailer after the JSON.
        if (wire.size() - at < 14) return false;
        if (static_cast<unsigned char>(wire[at]) != 0xAA || static_cast<unsigned char>(wire[at + 1]) != 0x55)
            return false;
        uint32_t total = le(wire, at + 2, 4);
        uint32_t jlen = le(wire, at + 10, 2);
        // Extra bytes between the JSON and the trailer pass, since total only has to be at least
        // 14 + jlen.
        if (total < 14 + jlen || wire.size() - at < total) return false;
        if (static_cast<unsigned char>(wire[at + total - 2]) != 0x55 ||
            static_cast<unsigned char>(wire[at + total - 1]) != 0xAA)
            return false;
        jsons.push_back(wire.substr(at + 12, jlen));
        at += total;
    }
    return true;
}

bool MemoryClient::write_data(const void* data, int length) {
    if (length < 0) return false;
    wire.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return true;
}

bool MemoryClient::get_response(std::string& json) {
    // The transports hand over the text up to its first zero byte.
    json.assign(answer.c_str());
    return answer_ok;
}

std::string shell_hazard(const std::string& command) {
    enum { Plain, Single, Double } mode = Plain;
    for (size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        switch (mode) {
            case Single:
                if (c == '\'') mode = Plain;
                break;
            case Double:
                if (c == '"') mode = Plain;
                else if (c == '$' || c == '`' || c == '\\') return command.substr(i, 40);
                break;
            case Plain:
                if (c == '\'') mode = Single;
                else if (c == '"') mode = Double;
                else if (c != '\0' && std::strchr(";&$`()<>\\\n*?[]{}~#", c)) return command.substr(i, 40);
                break;
        }
    }
    if (mode != Plain) return "unterminated quote";
    return "";
}

std::vector<std::string> split_input(const uint8_t* data, size_t size, size_t parts) {
    std::vector<std::string> out;
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (out.size() + 1 < parts) {
        const char* zero = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
        if (!zero) break;
        out.emplace_back(p, zero);
        p = zero + 1;
    }
    out.emplace_back(p, end);
    // Example with parts = 4 and the input "a\0b": the result is {"a", "b", "", ""}.
    out.resize(parts);
    return out;
}

}  // namespace qvfuzz
