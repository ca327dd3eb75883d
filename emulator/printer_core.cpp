/*
 * Decodes the fake printer's request frames and builds its scripted answers. A frame, as
 * `encode_frame` writes it, is AA 55, a 4-byte little-endian total length, a 2-byte code, 2
 * reserved zero bytes, a 2-byte JSON length, the JSON, the document and 55 AA, so the total is 14
 * plus the JSON and document sizes. `feed` runs a four-phase state machine under `mu_` over input
 * split at any point and appends each finished request to `record_`. It then answers outside the
 * lock through `respond`, `answer_text` and `answer_json`, which pick answers from the `Script`
 * and from per-query counters. Waiters on `changed_` watch `record_` and `heads_` grow, and
 * `reset_stream` starts the decoder afresh for each connection.
 */
#include "printer_core.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace qvemu {
namespace {

constexpr size_t kHeaderLen = 12;
constexpr uint32_t kFixedLen = 14;  // header 12 + trailer 2

// Writes the least significant byte first; for example 0x1234 over 2 bytes gives 34 12.
void put_le(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get_le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    // Reads from the highest byte down, so bytes 34 12 give 0x1234. `bytes` must not exceed 4.
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

template <typename T>
const T& nth_or_last(const std::vector<T>& seq, size_t i, const T& fallback) {
    if (seq.empty()) return fallback;
    // The index is clamped to the last entry. For example, with states {"WORKING","FINISHED"},
    // query 0 gives WORKING and every later query gives FINISHED. An empty sequence gives
    // `fallback`.
    return seq[std::min(i, seq.size() - 1)];
}

}  // namespace

std::string json_escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string encode_frame(uint16_t code, const std::string& json, const std::string& doc) {
    std::string f;
    f.reserve(kFixedLen + json.size() + doc.size());
    f += '\xAA';
    f += '\x55';
    // The length field counts the whole frame, header and trailer included; JSON "{}" with no
    // document gives 16.
    put_le(f, kFixedLen + json.size() + doc.size(), 4);
    put_le(f, code, 2);
    put_le(f, 0, 2);
    put_le(f, json.size(), 2);
    f += json;
    f += doc;
    f += '\x55';
    f += '\xAA';
    return f;
}

// The printer starts in the script's condition, if any.
PrinterCore::PrinterCore(Script script) : script_(std::move(script)), condition_(script_.condition) {}

void PrinterCore::set_condition(std::optional<std::string> cause) {
    std::lock_guard<std::mutex> lock(mu_);
    condition_ = std::move(cause);
}

// The record, heads, errors, query counters and condition survive. Clearing `dead_` lets a new
// connection be decoded after a fatal framing error.
void PrinterCore::reset_stream() {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = Phase::Header;
    have_ = 0;
    need_ = 0;
    cur_ = Request{};
    digest_.reset();
    frame_bytes_ = 0;
    dead_ = false;
}

std::vector<Request> PrinterCore::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return record_;
}

size_t PrinterCore::request_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return record_.size();
}

std::vector<std::string> PrinterCore::errors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
}

uint64_t PrinterCore::bytes_in_frame() const {
    std::lock_guard<std::mutex> lock(mu_);
    return frame_bytes_;
}

namespace {

size_t with_code(const std::vector<uint16_t>& codes, uint16_t code) {
    // Code 0 counts every entry.
    return static_cast<size_t>(std::count_if(codes.begin(), codes.end(), [&](uint16_t c) { return code == 0 || c == code; }));
}

}  // namespace

bool PrinterCore::wait_for_requests(uint16_t code, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked again at each notify that `feed` sends. The result is false when
    // the timeout passes first.
    return changed_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const Request& r : record_) n += code == 0 || r.code == code;
        return n >= count;
    });
}

bool PrinterCore::wait_for_request_heads(uint16_t code, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return with_code(heads_, code) >= count; });
}

bool PrinterCore::cut_applies() const {
    // Index 0 applies to every frame. Otherwise it applies only to the frame in progress, whose
    // 1-based number is `record_.size()+1`; for example, index 2 applies while exactly one request
    // is recorded. `record_` also holds frames whose trailer failed.
    return script_.cut_request_after_bytes >= 0 &&
           (script_.cut_request_index == 0 || script_.cut_request_index == record_.size() + 1);
}

PrinterCore::Action PrinterCore::feed(const uint8_t* data, size_t len, std::string& responses_out) {
    // Decode under the lock, answer outside it: an answer may be delayed and
    // tests read the record meanwhile.
    std::vector<std::pair<Request, size_t>> done;  // request, its 1-based index
    bool fatal = false;
    bool cut = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Once dead, every further byte is ignored.
        if (dead_) return script_.stall_instead_of_close ? Action::Stall : Action::Close;
        while (len > 0 && !fatal && !cut) {
            // A scripted cut inside the request being received: take the
            // bytes up to it, then nothing more. Bytes held back here belong
            // to this frame's rest or to the next frame.
            size_t held = 0;
            if (cut_applies()) {
                const uint64_t limit = static_cast<uint64_t>(script_.cut_request_after_bytes);
                if (frame_bytes_ >= limit) {
                    cut = true;
                    break;
                }
                // For example, with a limit of 20, 12 bytes of the frame in and len 30: step is 8,
                // so 8 bytes are decoded this pass and 22 are held. The next pass finds 20 >= 20
                // and cuts.
                const size_t step = static_cast<size_t>(std::min<uint64_t>(len, limit - frame_bytes_));
                held = len - step;
                len = step;
            }
            // Its destructor gives the held bytes back to `len` at the end of each pass, whichever
            // case ran.
            struct Restore {
                size_t& len;
                size_t held;
                ~Restore() { len += held; }
            } restore{len, held};
            switch (phase_) {
                case Phase::Header: {
                    // The header may arrive over several calls; `have_` counts the bytes already
                    // in `header_`.
                    size_t take = std::min(len, kHeaderLen - have_);
                    std::copy(data, data + take, header_ + have_);
                    have_ += take;
                    data += take;
                    len -= take;
                    frame_bytes_ += take;
                    if (have_ < kHeaderLen) break;
                    cur_ = Request{};
                    cur_.head_ok = header_[0] == 0xAA && header_[1] == 0x55;
                    cur_.total_length = get_le(header_ + 2, 4);
                    cur_.code = static_cast<uint16_t>(get_le(header_ + 6, 2));
                    cur_.reserved = static_cast<uint16_t>(get_le(header_ + 8, 2));
                    uint32_t jlen = get_le(header_ + 10, 2);
                    if (!cur_.head_ok) {
                        errors_.push_back("bad head marker");
                        fatal = true;
                        break;
                    }
                    // A code is counted as begun even when the length check below then fails.
                    heads_.push_back(cur_.code);
                    // For example, a total length of 20 with a JSON length of 10 is impossible,
                    // since it leaves less than the 14 fixed bytes.
                    if (cur_.total_length < kFixedLen + jlen) {
                        errors_.push_back("total length " + std::to_string(cur_.total_length) +
                                          " below 14 + JSON length " + std::to_string(jlen));
                        fatal = true;
                        break;
                    }
                    cur_.doc_length = cur_.total_length - kFixedLen - jlen;
                    digest_.reset();
                    // `have_` restarts at 0 because the trailer phase reuses `header_` for its two
                    // bytes.
                    have_ = 0;
                    need_ = jlen;
                    // Empty sections are skipped: no JSON goes straight to the document, and
                    // neither JSON nor document goes straight to the trailer.
                    phase_ = need_ ? Phase::Json : (cur_.doc_length ? Phase::Doc : Phase::Trailer);
                    if (phase_ == Phase::Doc) need_ = cur_.doc_length;
                    break;
                }
                case Phase::Json: {
                    size_t take = static_cast<size_t>(std::min<uint64_t>(len, need_));
                    cur_.json.append(reinterpret_cast<const char*>(data), take);
                    data += take;
                    len -= take;
                    need_ -= take;
                    frame_bytes_ += take;
                    if (need_ == 0) {
                        need_ = cur_.doc_length;
                        phase_ = need_ ? Phase::Doc : Phase::Trailer;
                    }
                    break;
                }
                case Phase::Doc: {
                    size_t take = static_cast<size_t>(std::min<uint64_t>(len, need_));
                    // The document is always hashed, but kept only on request, so large prints
                    // cost no memory.
                    digest_.update(data, take);
                    if (script_.keep_documents) cur_.doc.append(reinterpret_cast<const char*>(data), take);
                    data += take;
                    len -= take;
                    need_ -= take;
                    frame_bytes_ += take;
                    if (need_ == 0) phase_ = Phase::Trailer;
                    break;
                }
                case Phase::Trailer: {
                    size_t take = std::min(len, size_t{2} - have_);
                    std::copy(data, data + take, header_ + have_);
                    have_ += take;
                    data += take;
                    len -= take;
                    frame_bytes_ += take;
                    if (have_ < 2) break;
                    cur_.trailer_ok = header_[0] == 0x55 && header_[1] == 0xAA;
                    cur_.doc_sha256 = digest_.hex_final();
                    digest_.reset();
                    // A frame with a bad trailer is still recorded, but it is neither answered nor
                    // followed by further decoding.
                    record_.push_back(cur_);
                    if (!cur_.trailer_ok) {
                        // The lengths lied somewhere: the stream is out of step.
                        errors_.push_back("bad trailer after code " + std::to_string(cur_.code));
                        fatal = true;
                        break;
                    }
                    // Its index is its 1-based place in `record_`, which `silent_from` and
                    // `close_after_answer` compare against.
                    done.emplace_back(std::move(cur_), record_.size());
                    cur_ = Request{};
                    have_ = 0;
                    frame_bytes_ = 0;
                    phase_ = Phase::Header;
                    break;
                }
            }
        }
        // Data that ends right at the cut: close now, not on the next bytes.
        if (!cut && !fatal && cut_applies() &&
            frame_bytes_ >= static_cast<uint64_t>(script_.cut_request_after_bytes))
            cut = true;
        if (fatal || cut) dead_ = true;
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    changed_.notify_all();
    const Action cut_action = script_.stall_instead_of_close ? Action::Stall : Action::Close;
    // Answers go out in arrival order. A close from `respond` or `close_after_answer` drops the
    // answers to later requests of the same call.
    for (auto& [req, index] : done) {
        if (script_.silent_from > 0 && index >= static_cast<size_t>(script_.silent_from)) continue;
        if (script_.silent_codes.count(req.code)) continue;
        bool close = false;
        responses_out += respond(req, close);
        if (close) return cut_action;
        // This gives Close even when the script asks for a stall.
        if (script_.close_after_answer == index) return Action::Close;
    }
    if (cut) return cut_action;
    // A framing error always closes, after the answers to the requests completed before it.
    return fatal ? Action::Close : Action::Continue;
}

std::string PrinterCore::answer_json(const Request& req) {
    // A refusal wins over every other answer for its code.
    auto ref = script_.refuse.find(req.code);
    if (ref != script_.refuse.end())
        return "{\"ErrorCode\":" + std::to_string(ref->second.error_code) + ",\"Description\":\"" +
               json_escape(ref->second.description) + "\"}";
    switch (req.code) {
        case kCodeConfig:
            return "{\"ErrorCode\":0,\"QueryReponse\":\"" + json_escape(script_.query_response) +
                   "\",\"MfpModelType\":\"" + json_escape(script_.model_type) + "\"}";
        case kCodeMachineState: {
            int v;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // While a condition lasts, the answer is false and the counter does not advance,
                // so the scripted sequence resumes where it stopped once the condition clears.
                v = condition_ ? 0 : nth_or_last(script_.can_do_task, machine_queries_++, 1);
            }
            // -1 leaves the CanDoTask key out.
            if (v < 0) return "{\"ErrorCode\":0}";
            return std::string("{\"ErrorCode\":0,\"CanDoTask\":") + (v ? "true" : "false") + "}";
        }
        case kCodePrint:
            return "{\"ErrorCode\":0,\"TaskId\":\"" + json_escape(script_.task_id) +
                   "\",\"Description\":\"task accepted\"}";
        case kCodeTaskState: {
            std::string state;
            std::optional<std::string> cause = script_.error_cause;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // While a condition lasts, the state sequence is likewise not consumed.
                if (condition_) {
                    state = "ERROR";
                    cause = condition_;
                } else {
                    state = nth_or_last(script_.states, state_queries_++, std::string("FINISHED"));
                }
            }
            std::string j = "{\"ErrorCode\":0,\"TaskId\":\"" + json_escape(script_.task_id) +
                            "\",\"State\":\"" + json_escape(state) + "\"";
            // A cause is attached only to ERROR. A scripted ERROR without `error_cause` has none.
            if (state == "ERROR" && cause) j += ",\"ErrorCause\":\"" + json_escape(*cause) + "\"";
            return j + "}";
        }
        case kCodeCancel:
            return "{\"ErrorCode\":0,\"Description\":\"" + json_escape(script_.cancel_description) + "\"}";
        default:
            return "{\"ErrorCode\":1,\"Description\":\"unknown message code " + std::to_string(req.code) + "\"}";
    }
}

std::string PrinterCore::respond(const Request& req, bool& close) {
    // The general and per-code delays add up, and both are spent outside `mu_`.
    if (script_.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script_.delay_ms));
    auto delay = script_.delay_code_ms.find(req.code);
    if (delay != script_.delay_code_ms.end())
        std::this_thread::sleep_for(std::chrono::milliseconds(delay->second));
    std::string frame;
    auto verbatim = script_.raw_frames.find(req.code);
    // A raw frame replaces the whole frame, header and trailer included.
    if (verbatim != script_.raw_frames.end()) {
        frame = verbatim->second;
    } else {
        frame = encode_frame(req.code, answer_text(req));
    }
    if (script_.close_after_bytes >= 0 && (script_.close_code == 0 || script_.close_code == req.code)) {
        // For example, a 16-byte frame with `close_after_bytes` 5 sends its first 5 bytes; a value
        // of 0 sends nothing. `close` is set even when the frame is shorter than the limit.
        frame.resize(std::min<size_t>(frame.size(), static_cast<size_t>(script_.close_after_bytes)));
        close = true;
    }
    return frame;
}

std::string PrinterCore::answer_text(const Request& req) {
    std::string json;
    auto raw = script_.raw_json.find(req.code);
    // Verbatim JSON is chosen first, then the non-JSON text, then the scripted answer.
    if (raw != script_.raw_json.end()) {
        json = raw->second;
    } else if (script_.non_json_codes.count(req.code)) {
        json = "<html>printer busy</html>";
    } else {
        json = answer_json(req);
    }
    if (script_.oversized_codes.count(req.code)) {
        // The cap keeps the length within the 2-byte JSON length field.
        size_t target = std::min<size_t>(script_.oversized_length, 0xFFFF);
        // The last character, expected to be "}", is replaced by an opening Pad string. For
        // example, {"ErrorCode":0} gives a 22-byte head, and a target of 40 adds 16 x's plus `"}`,
        // making exactly 40 bytes. JSON already near the target is left as it is.
        std::string head = json.substr(0, json.size() - 1) + ",\"Pad\":\"";
        if (head.size() + 2 < target) json = head + std::string(target - head.size() - 2, 'x') + "\"}";
    }
    // Appended after any padding, so a padded answer grows 9 bytes beyond its target.
    if (script_.zero_byte_codes.count(req.code)) json += std::string("\0garbage}", 9);
    return json;
}

}  // namespace qvemu
