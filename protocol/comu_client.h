#pragma once
// The abstract device client: the printer protocol's frame and its
// request/response operations. The byte carriers (TCP, USB) implement the
// virtual operations.
#include <cstdint>
#include <string>

#include "common/command_runner.h"
#include "common/job_settings.h"
#include "common/option_map.h"
#include "common/shell.h"

// The state of a printer's task, as its state query reports it.
struct TaskState {
    enum class Kind {
        Queued,     // "QUEUED": the printer has the whole document
        Started,    // "STARTED"
        Finished,   // "FINISHED"
        Canceled,   // "CANCELED"
        Suspended,  // "SUSPENDED"
        Error,      // "ERROR": `cause` holds the printer's reason
        Empty,      // no state text at all: the printer cannot print it
        Other,      // any other text (shown, and asked again)
    };
    Kind kind = Kind::Other;
    std::string name;   // the printer's own text ("STARTED")
    std::string cause;  // for Error: the printer's "ErrorCause"

    static TaskState from_name(const std::string& name, const std::string& cause = "");
};

// A request the printer answered with an error code of its own.
struct Refusal {
    bool refused = false;
    int code = 0;
    std::string description;  // the printer's "Description"
};

class QVTComuClient {
public:
    QVTComuClient();
    QVTComuClient(const QVTComuClient&) = delete;
    QVTComuClient& operator=(const QVTComuClient&) = delete;

    // Transport operations, in the order of the vtable slots.
    virtual int connect_device() = 0;
    virtual bool write_data(const void* data, int length) = 0;
    virtual bool read_data(void* buffer, int length) = 0;
    // The misspelt name is kept as existing code and installations know it.
    virtual void disconect_device() = 0;
    virtual void QVTFind(DiscoveryMap& found, std::string brand) = 0;
    virtual ~QVTComuClient();
    virtual bool get_response(std::string& json) = 0;

    // Frame pieces.
    bool send_msg_header();
    bool send_msg_end();

    // Utilities. exec_sh goes through the common command runner, so a
    // harness that replaces the runner also answers the paper probe; it
    // returns the command's status.
    std::string tosmall(std::string text);
    ChildStatus exec_sh(const qvcmd::Command& command, char* output);

    // Device queries. query_dev_config returns -1 when its frame was not
    // sent; query_dev_state always returns 0 (a readiness poll reads its
    // answer either way). The answer readers fail on a dead link without
    // reading it as JSON.
    int query_dev_config();
    int get_config_query_response(std::string& text);
    int query_dev_state();
    bool can_machine_dotask();

    // Job ticket.
    int get_print_json_args(const JobSettings& settings, std::string& ticket, std::string path);
    bool is_size_in_range(float width, float height, float size_w, float size_h);

    // Job submission, task state, cancel.
    bool print_file(std::string path, const JobSettings& settings);
    // True with the printer's task id. False when no id came; `refusal`,
    // when given, then says whether the printer refused the job and why.
    bool get_print_response(std::string& task_id, Refusal* refusal = nullptr);
    bool query_print_state(std::string task_id);
    // True with the task's state, an "ERROR" state included. False when no
    // state could be read: no answer, an unreadable one, or the printer
    // refused the query (`refusal` says so).
    bool get_state_query_response(TaskState& state, Refusal* refusal = nullptr);
    // 0, or -1 when the cancel frame was not sent.
    int cancel_print_task(std::string task_id);
    int get_cancel_response(std::string& text);

    std::string mfp_model_type;

protected:
    uint16_t msg_head;
    uint32_t msg_length = 0;
    uint16_t msg_code = 0;
    uint16_t msg_reserved = 0;
    uint16_t json_length = 0;
    uint16_t msg_end;

private:
    // One whole request frame without a document; false at the first failed
    // write, or when the JSON text cannot be framed.
    bool send_request(uint16_t code, const std::string& json);
    // The ticket's paper value: from the options, else from the document.
    std::string probe_paper(const JobSettings& settings, const std::string& path);
};
