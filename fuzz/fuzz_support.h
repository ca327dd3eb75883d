#pragma once
// Pieces the fuzz targets share: a device client that lives in memory, the
// JSON texts of the request frames it wrote, and a check that aborts (so
// that libFuzzer keeps the input) when a property does not hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/comu_client.h"

namespace qvfuzz {

// Aborts with `what` on standard error when `ok` is false.
void require(bool ok, const char* what, const std::string& detail = "");

// Whether `text` is one JSON object as cJSON reads it.
bool is_json_object(const std::string& text);

// The value of the string member `key` of the JSON object `text`; false
// when there is none.
bool json_string(const std::string& text, const char* key, std::string& value);

// The JSON texts of the frames in `wire`, in order. False when the bytes are
// not whole frames with consistent lengths and markers.
bool request_jsons(const std::string& wire, std::vector<std::string>& jsons);

// A device client without a device: every answer it reads is `answer`,
// every byte it writes lands in `wire`. (Its shell commands go through the
// command runner, which the targets replace.)
class MemoryClient : public QVTComuClient {
public:
    std::string answer;
    bool answer_ok = true;
    std::string wire;

    int connect_device() override { return 0; }
    bool write_data(const void* data, int length) override;
    bool read_data(void*, int) override { return false; }
    void disconect_device() override {}
    void QVTFind(DiscoveryMap&, std::string) override {}
    bool get_response(std::string& json) override;
};

// The first character of `command` that the shell would act on although it
// came from data: outside quotes anything but words, blanks, '|' and
// redirection-free text; inside double quotes '$', '`' and '\\'. Empty when
// there is none (single-quoted text is inert).
std::string shell_hazard(const std::string& command);

// Splits `data` at zero bytes into at most `parts` pieces (the last piece
// keeps any further zero bytes); missing pieces are empty.
std::vector<std::string> split_input(const uint8_t* data, size_t size, size_t parts);

}  // namespace qvfuzz
