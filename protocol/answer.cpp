/*
 * Turns a printer's answer text into a parsed cJSON document, its numeric "ErrorCode" and, when
 * the printer refused, its "Description". It logs a fixed line for each way an answer cannot be
 * used. read_answer parses first and then reads the code; callers then pull further keys with
 * string_item from the document it keeps. answer_arrived runs before these to tell a silent link
 * from a frame that broke off.
 */
#include "protocol/answer.h"

#include "common/log.h"
#include "protocol/messages.h"
#include "protocol/json_text.h"

namespace qvanswer {
namespace {

// Parses a response; writes the parse-error line and returns null when it is
// not a JSON object.
JsonPtr parse_response(const std::string& text) {
    // cJSON_Parse gives null for malformed text, and valid JSON that is not an object, such as an
    // array or a bare number, is refused as well, so callers can always look keys up.
    JsonPtr doc(cJSON_Parse(text.c_str()));
    if (!doc || !cJSON_IsObject(doc.get())) {
        qvlog::err(qvproto::text(qvproto::Msg::ParseError) + text);
        return nullptr;
    }
    return doc;
}

}  // namespace

void report_bad_key(const char* key, const std::string& text) {
    // The BadKey text ends with an opening quote, so the key is closed here before the answer text
    // is appended.
    qvlog::err(std::string(qvproto::text(qvproto::Msg::BadKey)) + key + "\" " + text);
}

namespace {

// "ErrorCode" must be a number: a response without one is not a success.
bool error_code(cJSON* doc, const std::string& text, int& code) {
    cJSON* item = cJSON_GetObjectItem(doc, "ErrorCode");
    if (!cJSON_IsNumber(item)) {
        report_bad_key("ErrorCode", text);
        return false;
    }
    code = item->valueint;
    return true;
}

}  // namespace

bool string_item(cJSON* doc, const char* key, const std::string& text, std::string& out) {
    cJSON* item = cJSON_GetObjectItem(doc, key);
    // A string item whose valuestring is null is refused too, so the assignment below never reads
    // a null pointer.
    if (!cJSON_IsString(item) || !item->valuestring) {
        report_bad_key(key, text);
        return false;
    }
    out = item->valuestring;
    return true;
}

bool read_answer(const std::string& json, Answer& answer) {
    answer.doc = parse_response(json);
    if (!answer.doc || !error_code(answer.doc.get(), json, answer.code)) return false;
    // A missing or non-string Description is only logged: the answer still counts as read, and
    // description keeps whatever it held.
    if (answer.code != 0) string_item(answer.doc.get(), "Description", json, answer.description);
    return true;
}

std::string task_id_json(const std::string& task_id) {
    // The id is escaped so that quotes in it cannot end the string early; for example, id abc
    // gives {"TaskId":"abc"}.
    return "{\"TaskId\":\"" + qvjson::escape(task_id) + "\"}";
}

bool answer_arrived(bool got, const std::string& json, const std::string& tag) {
    if (got) return true;
    if (json.empty()) {
        qvlog::err(tag + qvproto::text(qvproto::Msg::NoAnswer));
        return false;
    }
    qvlog::err(tag + qvproto::text(qvproto::Msg::AnswerCut));
    return true;
}

}  // namespace qvanswer
