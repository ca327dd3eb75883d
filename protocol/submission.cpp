// Job submission: the document frame, the task id, the task's state and the
// cancel request.
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/command_runner.h"
#include "common/log.h"
#include "protocol/messages.h"
#include "common/unique_fd.h"
#include "protocol/answer.h"
#include "protocol/comu_client.h"
#include "protocol/frame_limits.h"

using qvanswer::Answer;
using qvanswer::answer_arrived;
using qvanswer::read_answer;
using qvanswer::string_item;
using qvanswer::task_id_json;

bool QVTComuClient::print_file(std::string path, const JobSettings& settings) {
    // Code 512 frames the ticket and the whole document as one message. These fields stay as set
    // here until send_msg_header reads them below.
    msg_code = 512;
    msg_reserved = 0;
    std::string ticket;
    // get_print_json_args always returns 0, so at this stage only the timeout check below can stop
    // the job.
    get_print_json_args(settings, ticket, path);
    // The paper probe ran past its deadline: the job is cancelled, nothing
    // is sent.
    if (qvcmd::command_timed_out()) return false;
    qvlog::err(qvproto::text(qvproto::Msg::TicketLength) + std::to_string(ticket.size()));
    qvlog::err(qvproto::text(qvproto::Msg::TicketText) + ticket);
    // The check comes after the ticket is logged, so an oversized ticket is still visible. Without
    // it the 16-bit length field would wrap.
    if (ticket.size() > qvframe::kMaxJsonLength) {
        qvlog::err(qvproto::text(qvproto::Msg::TicketTooLong));
        return false;
    }
    json_length = static_cast<uint16_t>(ticket.size());

    UniqueFd file;
    // The job directory belongs to the tools' account: a link it left in
    // place of the document must not make us send a file only root may read.
    if (access(path.c_str(), F_OK) == 0) file.reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A missing path and a refused open, including a symbolic link refused by O_NOFOLLOW, both end
    // here with the same line.
    if (!file.valid()) {
        qvlog::err(qvproto::text(qvproto::Msg::CannotOpenDocument));
        return false;
    }
    struct stat st;
    // Only regular files are sent. The size from fstat is the one framed, so a file that grows
    // meanwhile is sent only up to that size, and one that shrinks fails in the read loop.
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        qvlog::err(qvproto::text(qvproto::Msg::CannotReadDocument));
        return false;
    }
    uint64_t doc_length = static_cast<uint64_t>(st.st_size);
    qvlog::err(qvproto::text(qvproto::Msg::DocumentLength) + std::to_string(doc_length));
    // For example, a 300-byte ticket and a 10000-byte document give 14 + 300 + 10000 = 10314 as
    // the total length.
    uint64_t total = qvframe::kFrameOverhead + ticket.size() + doc_length;
    if (total > qvframe::kMaxFrameLength) {
        qvlog::err(qvproto::text(qvproto::Msg::DocumentTooLong));
        return false;
    }
    msg_length = static_cast<uint32_t>(total);

    uint16_t jlen = htole16(json_length);
    // The header, the JSON length and the ticket go out before any document byte is read. Any
    // failure from here on leaves a partial frame on the link.
    if (!send_msg_header() || !write_data(&jlen, 2) || !write_data(ticket.data(), json_length)) return false;

    char piece[qvframe::kPieceSize];
    // For example, 5000 bytes give pieces 2 and rest 904, so the loop runs three times: 2048, 2048
    // and 904 bytes. An exact multiple ends with a pass of want 0, which skips the read loop and
    // asks write_data for zero bytes.
    uint64_t pieces = doc_length / qvframe::kPieceSize;
    size_t rest = doc_length % qvframe::kPieceSize;
    for (uint64_t i = 0; i <= pieces; ++i) {
        size_t want = i < pieces ? qvframe::kPieceSize : rest;
        size_t got = 0;
        while (got < want) {
            // Short reads continue into the same piece until it is full. EINTR retries, while end
            // of file or any other error stops the loop.
            ssize_t n = read(file.get(), piece + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < want) {
            // Padding would print garbage: leave the frame short, the job fails.
            qvlog::err(qvproto::text(qvproto::Msg::DocumentReadFailed));
            return false;
        }
        if (!write_data(piece, static_cast<int>(want))) return false;
    }
    // The file is closed before the trailer goes out.
    file.reset();
    return send_msg_end();
}

bool QVTComuClient::get_print_response(std::string& task_id, Refusal* refusal) {
    std::string json;
    bool ok = get_response(json);
    qvlog::err(qvproto::text(qvproto::Msg::PrintAnswer) + json);
    Answer answer;
    // Unlike the other readers, this one does not use answer_arrived: a false get_response ends
    // here unparsed, whatever text it filled in.
    if (!ok || !read_answer(json, answer)) return false;
    if (answer.code != 0) {
        // refusal is written only on a refusal; every other failure leaves it as the caller set
        // it.
        if (refusal) *refusal = Refusal{true, answer.code, answer.description};
        return false;
    }
    std::string id;
    // A success without a string TaskId is logged as a bad key and counts as no id; task_id is
    // then left unchanged.
    if (!string_item(answer.doc.get(), "TaskId", json, id)) return false;
    task_id = id;
    qvlog::err(qvproto::text(qvproto::Msg::PrintAccepted));
    return true;
}

bool QVTComuClient::query_print_state(std::string task_id) {
    qvlog::err(qvproto::text(qvproto::Msg::StateQueryStart));
    // Code 513 carries the task id as the request's JSON.
    if (!send_request(513, task_id_json(task_id))) return false;
    qvlog::err(qvproto::text(qvproto::Msg::StateQuerySent));
    return true;
}

TaskState TaskState::from_name(const std::string& name, const std::string& cause) {
    static const struct {
        const char* name;
        Kind kind;
    } kStates[] = {{"QUEUED", Kind::Queued},     {"STARTED", Kind::Started},     {"FINISHED", Kind::Finished},
                   {"CANCELED", Kind::Canceled}, {"SUSPENDED", Kind::Suspended}, {"ERROR", Kind::Error},
                   {"", Kind::Empty}};
    TaskState state;
    state.name = name;
    // The loop checks every entry without stopping. The names are distinct, so at most one matches
    // and unknown text keeps the default Other. The empty entry maps a blank State to Empty.
    for (const auto& entry : kStates)
        if (name == entry.name) state.kind = entry.kind;
    // cause is kept only for Error, so a cause passed with any other name is dropped.
    if (state.kind == Kind::Error) state.cause = cause;
    return state;
}

bool QVTComuClient::get_state_query_response(TaskState& state, Refusal* refusal) {
    std::string json;
    // This reader checks get_response alone: text from a frame that broke off is not parsed here,
    // only logged.
    if (!get_response(json)) {
        qvlog::err(qvproto::text(qvproto::Msg::StateNoAnswer) + json);
        return false;
    }
    Answer answer;
    if (!read_answer(json, answer)) return false;
    if (answer.code != 0) {
        if (refusal) *refusal = Refusal{true, answer.code, answer.description};
        qvlog::err(qvproto::text(qvproto::Msg::StateRefused) + answer.description);
        return false;
    }
    std::string value;
    if (!string_item(answer.doc.get(), "State", json, value)) return false;
    qvlog::err(qvproto::text(qvproto::Msg::StateAnswer) + json);
    std::string cause;
    // ErrorCause is optional: when it is missing or not a string it is logged, cause stays empty,
    // and the ERROR state is still returned.
    if (value == "ERROR") string_item(answer.doc.get(), "ErrorCause", json, cause);
    state = TaskState::from_name(value, cause);
    return true;
}

int QVTComuClient::cancel_print_task(std::string task_id) {
    // Code 514 names the task to cancel.
    return send_request(514, task_id_json(task_id)) ? 0 : -1;
}

int QVTComuClient::get_cancel_response(std::string& text) {
    std::string json;
    const bool got = get_response(json);
    if (!answer_arrived(got, json, qvproto::text(qvproto::Msg::CancelTag))) return -1;
    Answer answer;
    if (!read_answer(json, answer)) return -1;
    if (answer.code != 0) {
        text = answer.description;
        return answer.code;
    }
    std::string description;
    // A successful cancel also needs a string Description; without one, the success becomes -1.
    if (!string_item(answer.doc.get(), "Description", json, description)) return -1;
    text = description;
    qvlog::err(qvproto::text(qvproto::Msg::Cancelled) + text);
    return 0;
}
