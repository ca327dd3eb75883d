// Job submission: the document frame, the task id, the task's state and the
// cancel request.
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/command_runner.h"
#include "common/log.h"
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
    msg_code = 512;
    msg_reserved = 0;
    std::string ticket;
    get_print_json_args(settings, ticket, path);
    // The paper probe ran past its deadline: the job is cancelled, nothing
    // is sent.
    if (qvcmd::command_timed_out()) return false;
    qvlog::err("ALERT:[JSON] length： " + std::to_string(ticket.size()));
    qvlog::err("ALERT:[json] 待发送JSON信息：" + ticket);
    if (ticket.size() > qvframe::kMaxJsonLength) {
        qvlog::err("ALERT:[JSON] 任务参数过长，无法发送！");
        return false;
    }
    json_length = static_cast<uint16_t>(ticket.size());

    UniqueFd file;
    // The job directory belongs to the tools' account: a link it left in
    // place of the document must not make us send a file only root may read.
    if (access(path.c_str(), F_OK) == 0) file.reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        qvlog::err("ALERT:[open print file] 打开待打印文件出错！");
        return false;
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        qvlog::err("ALERT:[read print file] 待打印文件无法读取！");
        return false;
    }
    uint64_t doc_length = static_cast<uint64_t>(st.st_size);
    qvlog::err("ALERT:[文件长度] " + std::to_string(doc_length));
    uint64_t total = qvframe::kFrameOverhead + ticket.size() + doc_length;
    if (total > qvframe::kMaxFrameLength) {
        qvlog::err("ALERT:[文件长度] 文件过大，超出帧格式上限，无法发送！");
        return false;
    }
    msg_length = static_cast<uint32_t>(total);

    uint16_t jlen = htole16(json_length);
    if (!send_msg_header() || !write_data(&jlen, 2) || !write_data(ticket.data(), json_length)) return false;

    char piece[qvframe::kPieceSize];
    uint64_t pieces = doc_length / qvframe::kPieceSize;
    size_t rest = doc_length % qvframe::kPieceSize;
    for (uint64_t i = 0; i <= pieces; ++i) {
        size_t want = i < pieces ? qvframe::kPieceSize : rest;
        size_t got = 0;
        while (got < want) {
            ssize_t n = read(file.get(), piece + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < want) {
            // Padding would print garbage: leave the frame short, the job fails.
            qvlog::err("ALERT:[read print file] 读取待打印文件出错，发送中止！");
            return false;
        }
        if (!write_data(piece, static_cast<int>(want))) return false;
    }
    file.reset();
    return send_msg_end();
}

bool QVTComuClient::get_print_response(std::string& task_id) {
    std::string json;
    bool ok = get_response(json);
    qvlog::err("ALERT:[print]] ：打印机返回信息： " + json);
    Answer answer;
    if (!ok || !read_answer(json, answer)) return false;
    if (answer.code != 0) {
        task_id = answer.description;
        return false;
    }
    std::string id;
    if (!string_item(answer.doc.get(), "TaskId", json, id)) return false;
    task_id = id;
    qvlog::err("ALERT: 打印任务发送成功！");
    return true;
}

bool QVTComuClient::query_print_state(std::string task_id) {
    qvlog::err("ALERT: 开始发出状态查询！");
    if (!send_request(513, task_id_json(task_id))) return false;
    qvlog::err("ALERT: 发出状态查询成功！");
    return true;
}

bool QVTComuClient::get_state_query_response(std::string& state) {
    std::string json;
    if (!get_response(json)) {
        qvlog::err("ALERT: alert [query task state]] ：等待打印机返回信息失败！" + json);
        return false;
    }
    Answer answer;
    if (!read_answer(json, answer)) return false;
    if (answer.code != 0) {
        state = answer.description;
        qvlog::err("ALERT: 状态查询失败！" + state);
        return false;
    }
    std::string value;
    if (!string_item(answer.doc.get(), "State", json, value)) return false;
    state = value;
    qvlog::err("ALERT: 状态查询成功！" + json);
    if (state == "ERROR") {
        std::string cause;
        string_item(answer.doc.get(), "ErrorCause", json, cause);
        state = "打印出错，错误原因：" + cause;
        return false;
    }
    return true;
}

int QVTComuClient::cancel_print_task(std::string task_id) {
    return send_request(514, task_id_json(task_id)) ? 0 : -1;
}

int QVTComuClient::get_cancel_response(std::string& text) {
    std::string json;
    const bool got = get_response(json);
    if (!answer_arrived(got, json, "ALERT:[cancel]] ")) return -1;
    Answer answer;
    if (!read_answer(json, answer)) return -1;
    if (answer.code != 0) {
        text = answer.description;
        return answer.code;
    }
    std::string description;
    if (!string_item(answer.doc.get(), "Description", json, description)) return -1;
    text = description;
    qvlog::err("ALERT: 打印任务取消成功！" + text);
    return 0;
}
