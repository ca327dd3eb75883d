// Device queries: the printer's configuration and whether it takes a task.
#include <cjson/cJSON.h>

#include "common/log.h"
#include "protocol/messages.h"
#include "protocol/answer.h"
#include "protocol/comu_client.h"

using qvanswer::Answer;
using qvanswer::answer_arrived;
using qvanswer::read_answer;
using qvanswer::report_bad_key;
using qvanswer::string_item;

int QVTComuClient::query_dev_config() {
    // Code 4 asks for the full configuration. The result is 0 once the whole frame went out and -1
    // otherwise; no answer is read here.
    return send_request(4, "{\"Keywords\":\"all\"}") ? 0 : -1;
}

int QVTComuClient::get_config_query_response(std::string& text) {
    std::string json;
    const bool got = get_response(json);
    // The raw answer is logged before any check, so even an empty or broken answer leaves a trace.
    qvlog::err(qvproto::text(qvproto::Msg::ConfigAnswer) + json);
    if (!answer_arrived(got, json, qvproto::text(qvproto::Msg::ConfigTag))) return -1;
    Answer answer;
    if (!read_answer(json, answer)) return -1;
    // A refusal hands back the printer's own nonzero code with its Description in text, and
    // mfp_model_type keeps its earlier value.
    if (answer.code != 0) {
        text = answer.description;
        return answer.code;
    }
    std::string type, model;
    // "QueryReponse" is the key the printers send; spelt as they spell it.
    if (!string_item(answer.doc.get(), "QueryReponse", json, type) ||
        !string_item(answer.doc.get(), "MfpModelType", json, model))
        return -1;
    text = type;
    qvlog::err(qvproto::text(qvproto::Msg::ModelType) + text);
    // mfp_model_type is set only after both keys were read. The ticket later compares it with one
    // model name to choose the duplex direction.
    mfp_model_type = model;
    return 0;
}

int QVTComuClient::query_dev_state() {
    // Code 6. The send result is dropped, so a failed write shows up only as a missing answer in
    // can_machine_dotask.
    send_request(6, "{\"Keywords\":\"all\",\"CheckMachineState\":true}");
    return 0;
}

bool QVTComuClient::can_machine_dotask() {
    std::string json;
    const bool got = get_response(json);
    qvlog::err(qvproto::text(qvproto::Msg::MachineStateAnswer) + json);
    if (!answer_arrived(got, json, qvproto::text(qvproto::Msg::MachineStateTag))) return false;
    Answer answer;
    if (!read_answer(json, answer) || answer.code != 0) return false;
    cJSON* can = cJSON_GetObjectItem(answer.doc.get(), "CanDoTask");
    if (!can) return true;  // printers that do not report it take tasks
    if (cJSON_IsBool(can)) return cJSON_IsTrue(can);
    // A numeric flag counts any nonzero value as yes; a string or any other type is logged and
    // read as no.
    if (cJSON_IsNumber(can)) return can->valueint != 0;
    report_bad_key("CanDoTask", json);
    return false;
}
