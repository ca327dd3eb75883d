// The protocol's answer operations: the input is the JSON text of the
// printer's answer, handed to every operation in turn (configuration,
// machine state, print, task state, cancel). A task id taken from an answer
// must go back out in requests that are still valid JSON and carry it
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

using qvfuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::MemoryClient client;
    client.answer.assign(reinterpret_cast<const char*>(data), size);

    std::string text;
    int config = client.get_config_query_response(text);
    if (config == 0) require(qvfuzz::is_json_object(client.answer), "configuration accepted from non-JSON");
    client.can_machine_dotask();

    std::string task_id = "before";
    bool accepted = client.get_print_response(task_id);
    TaskState state;
    if (client.get_state_query_response(state))
        require(qvfuzz::is_json_object(client.answer), "task state accepted from non-JSON");
    std::string cancel_text;
    client.get_cancel_response(cancel_text);

    if (accepted) {
        require(qvfuzz::is_json_object(client.answer), "task id accepted from non-JSON");
        client.wire.clear();
        require(client.query_print_state(task_id), "state query for an accepted task id not sent");
        client.cancel_print_task(task_id);
        std::vector<std::string> jsons;
        require(qvfuzz::request_jsons(client.wire, jsons) && jsons.size() == 2, "request frames broken");
        for (const auto& j : jsons) {
            std::string echoed;
            require(qvfuzz::json_string(j, "TaskId", echoed), "request is not JSON with a TaskId", j);
            // cJSON stops a string at an escaped zero; compare up to there.
            require(echoed == task_id.substr(0, echoed.size()), "task id changed on its way back", j);
        }
    }
    return 0;
}
