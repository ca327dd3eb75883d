#pragma once
// The fake printer's protocol core, independent of any transport: a streaming
// frame decoder, a scriptable responder and a record of what was asked.
//
// It is written from the wire description alone and shares no code with the
// driver's own encoder, so a mistake on one side is not mirrored on the other.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sha256.h"

namespace qvemu {

enum : uint16_t {
    kCodeConfig = 4,
    kCodeMachineState = 6,
    kCodePrint = 512,
    kCodeTaskState = 513,
    kCodeCancel = 514,
};

struct Refusal {
    int error_code = 1;
    std::string description;
};

// How the printer answers, and how it misbehaves. Sequences repeat their last
// entry once exhausted.
struct Script {
    // Answers to the task-state query, one per query, in order.
    std::vector<std::string> states{"FINISHED"};
    // Sent with the state "ERROR" when set; absent otherwise.
    std::optional<std::string> error_cause;
    // A condition the printer is in from the start (a paper jam, an open
    // cover): while it lasts every task-state query answers "ERROR" with
    // this cause and the machine-state query "CanDoTask":false. Cleared with
    // PrinterCore::set_condition, as a user fixes the printer.
    std::optional<std::string> condition;
    // Codes the printer refuses, with its error code and text.
    std::map<uint16_t, Refusal> refuse;
    // Machine-state answers: 1 "CanDoTask":true, 0 false, -1 key left out.
    std::vector<int> can_do_task{1};
    std::string query_response = "Quorvanta.HTZ-K582PRW";
    std::string model_type = "HTZ-K582PRW";
    std::string task_id = "15";
    std::string cancel_description = "task canceled";
    // A verbatim JSON text for a code, replacing the scripted answer.
    std::map<uint16_t, std::string> raw_json;

    // Faults.
    // Cut the connection after this many bytes of the response to
    // close_code (0: any code); -1 disables.
    long close_after_bytes = -1;
    uint16_t close_code = 0;
    // Cut the connection after this many bytes of the cut_request_index-th
    // request frame received (1-based; 0: every one), before answering it;
    // -1 disables. Bytes past the cut are neither read nor recorded.
    long cut_request_after_bytes = -1;
    size_t cut_request_index = 0;
    // Instead of closing at either cut, keep the connection open and stop
    // reading from it (a printer that hangs).
    bool stall_instead_of_close = false;
    // Close the connection right after the whole answer to the k-th request
    // (1-based; 0 disables): a printer that restarts between two requests.
    size_t close_after_answer = 0;
    // Verbatim bytes sent instead of the whole answer frame to these codes.
    std::map<uint16_t, std::string> raw_frames;
    // Wait this long before answering these codes (on top of delay_ms).
    std::map<uint16_t, int> delay_code_ms;
    // Never answer these codes.
    std::set<uint16_t> silent_codes;
    // Never answer from the k-th request on (1-based; 0 disables).
    int silent_from = 0;
    // Answer these codes with text that is not JSON.
    std::set<uint16_t> non_json_codes;
    // Pad the answers to these codes to oversized_length bytes of JSON.
    std::set<uint16_t> oversized_codes;
    size_t oversized_length = 40000;
    // Put a zero byte and trailing garbage after the JSON of these codes.
    std::set<uint16_t> zero_byte_codes;
    // Wait this long before each answer.
    int delay_ms = 0;

    // Keep the document bytes of print requests (tests with small files).
    bool keep_documents = false;
};

struct Request {
    uint16_t code = 0;
    uint16_t reserved = 0;
    uint32_t total_length = 0;
    std::string json;
    uint64_t doc_length = 0;
    std::string doc;         // only with Script::keep_documents
    std::string doc_sha256;  // of the document bytes, hex
    bool head_ok = false;    // AA 55
    bool trailer_ok = false; // 55 AA
};

// Wire helpers of the core's own, for front ends and tests.
std::string encode_frame(uint16_t code, const std::string& json, const std::string& doc = "");
std::string json_escape(const std::string& text);

class PrinterCore {
public:
    explicit PrinterCore(Script script);

    enum class Action { Continue, Close, Stall };

    // Feeds received bytes (any split); appends the answers to complete
    // requests to `responses_out`. Close: the front end should drop the
    // connection after sending what was appended (a scripted cut, or a frame
    // the printer cannot make sense of). Stall: send what was appended, then
    // keep the connection but read nothing more from it (front ends that
    // cannot stall treat it as Continue).
    Action feed(const uint8_t* data, size_t len, std::string& responses_out);

    // Starts a fresh decoder for a new connection; script and record stay.
    void reset_stream();

    // Copies, safe while another thread feeds.
    std::vector<Request> requests() const;
    size_t request_count() const;
    // Problems the decoder saw (bad markers, impossible lengths).
    std::vector<std::string> errors() const;
    // Bytes of the frame currently being received (progress of a long print).
    uint64_t bytes_in_frame() const;

    // Puts the printer into a condition (see Script::condition), or out of
    // it with nullopt. Safe while another thread feeds.
    void set_condition(std::optional<std::string> cause);

    // Events, for tests that must act at a given moment of an exchange
    // (each wait bounded; true when the event came in time):
    // `count` whole requests with this code have arrived (code 0: any code).
    bool wait_for_requests(uint16_t code, size_t count, std::chrono::milliseconds timeout) const;
    // `count` requests with this code have begun to arrive: their header is
    // in, whatever follows may still be on its way (code 0: any code).
    bool wait_for_request_heads(uint16_t code, size_t count, std::chrono::milliseconds timeout) const;

private:
    enum class Phase { Header, Json, Doc, Trailer };

    std::string respond(const Request& req, bool& close);
    std::string answer_text(const Request& req);
    // Whether the scripted request cut applies to the frame being received
    // (called under mu_).
    bool cut_applies() const;
    std::string answer_json(const Request& req);

    Script script_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;  // the record or the heads grew
    std::vector<Request> record_;
    std::vector<uint16_t> heads_;  // the code of every frame begun, in order
    std::vector<std::string> errors_;
    size_t state_queries_ = 0;
    size_t machine_queries_ = 0;
    std::optional<std::string> condition_;
    bool dead_ = false;  // after a fatal framing error, ignore the rest

    // Decoder state.
    Phase phase_ = Phase::Header;
    uint8_t header_[12] = {};
    size_t have_ = 0;
    uint64_t need_ = 0;
    Request cur_;
    Sha256 digest_;
    uint64_t frame_bytes_ = 0;
};

}  // namespace qvemu
