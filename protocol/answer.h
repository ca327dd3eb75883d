#pragma once
// Reading the printer's answers: the JSON every answer shares ("ErrorCode",
// "Description") and the log lines for answers that cannot be used. Shared by
// the queries and the job submission.
#include <cjson/cJSON.h>

#include <memory>
#include <string>

namespace qvanswer {

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Whether an answer frame arrived: `got` is get_response()'s result and
// `json` what it filled in. No text at all is a dead link: writes `tag` +
// "：等待打印机返回信息失败！" and returns false, so that it is never logged as a
// JSON error. A text whose frame then broke off (a missing trailer) is still
// read, as the printers have always been read; that is logged too.
bool answer_arrived(bool got, const std::string& json, const std::string& tag);

// Writes the line for a missing key or a key of the wrong type.
void report_bad_key(const char* key, const std::string& text);

// The string value of `key`; false (after report_bad_key) when it is missing
// or not a string.
bool string_item(cJSON* doc, const char* key, const std::string& text, std::string& out);

// The part every answer shares: JSON, a numeric "ErrorCode" and, when the
// printer refused, its "Description".
struct Answer {
    JsonPtr doc;
    int code = 0;
    std::string description;
};

// False (after its message) when the answer is not a JSON object or has no
// numeric "ErrorCode".
bool read_answer(const std::string& json, Answer& answer);

// The request text that names a task.
std::string task_id_json(const std::string& task_id);

}  // namespace qvanswer
