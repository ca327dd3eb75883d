#include "comu_client.h"

#include <cjson/cJSON.h>
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <sstream>

#include "command_runner.h"
#include "json_text.h"
#include "log.h"
#include "numbers.h"
#include "shell.h"
#include "unique_fd.h"

static const char DRV_VERSION[] = "V 6.2.10";

namespace {

constexpr uint32_t kFrameOverhead = 14;
// The printer may read the total length as a signed count.
constexpr uint64_t kMaxFrameLength = INT32_MAX;
constexpr uint32_t kMaxJsonLength = 0xFFFF;
constexpr size_t kPieceSize = 2048;

const char kParseError[] = "ALERT:[response] ：JSON解析错误 ";

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Parses a response; writes the parse-error line and returns null when it is
// not a JSON object.
JsonPtr parse_response(const std::string& text) {
    JsonPtr doc(cJSON_Parse(text.c_str()));
    if (!doc || !cJSON_IsObject(doc.get())) {
        qvlog::err(kParseError + text);
        return nullptr;
    }
    return doc;
}

void report_bad_key(const char* key, const std::string& text) {
    qvlog::err(std::string("ALERT:[response] 缺少字段或类型错误 \"") + key + "\" " + text);
}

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

bool string_item(cJSON* doc, const char* key, const std::string& text, std::string& out) {
    cJSON* item = cJSON_GetObjectItem(doc, key);
    if (!cJSON_IsString(item) || !item->valuestring) {
        report_bad_key(key, text);
        return false;
    }
    out = item->valuestring;
    return true;
}

// The part every answer shares: JSON, a numeric "ErrorCode" and, when the
// printer refused, its "Description". False (after its message) when the
// answer is unusable.
struct Answer {
    JsonPtr doc;
    int code = 0;
    std::string description;
};

bool read_answer(const std::string& json, Answer& answer) {
    answer.doc = parse_response(json);
    if (!answer.doc || !error_code(answer.doc.get(), json, answer.code)) return false;
    if (answer.code != 0) string_item(answer.doc.get(), "Description", json, answer.description);
    return true;
}

std::string task_id_json(const std::string& task_id) {
    return "{\"TaskId\":\"" + qvjson::escape(task_id) + "\"}";
}

}  // namespace

QVTComuClient::QVTComuClient() : msg_head(0x55AA), msg_end(0xAA55) {}

QVTComuClient::~QVTComuClient() = default;

bool QVTComuClient::send_msg_header() {
    uint16_t head = htole16(msg_head);
    uint32_t length = htole32(msg_length);
    uint16_t code = htole16(msg_code);
    uint16_t reserved = htole16(msg_reserved);
    return write_data(&head, 2) && write_data(&length, 4) && write_data(&code, 2) &&
           write_data(&reserved, 2);
}

bool QVTComuClient::send_msg_end() {
    uint16_t end = htole16(msg_end);
    return write_data(&end, 2);
}

std::string QVTComuClient::tosmall(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

void QVTComuClient::exec_sh(const char* command, char* output) {
    const std::string text = qvprep::capture_command(command);
    const size_t length = std::min<size_t>(text.size(), 1023);
    text.copy(output, length);
    output[length] = '\0';
}

bool QVTComuClient::send_request(uint16_t code, const std::string& json) {
    if (json.size() > kMaxJsonLength) {
        qvlog::err("ALERT:[JSON] length： " + std::to_string(json.size()) + " 超出帧格式上限，请求未发送");
        return false;
    }
    msg_code = code;
    msg_reserved = 0;
    json_length = static_cast<uint16_t>(json.size());
    msg_length = kFrameOverhead + json_length;
    uint16_t jlen = htole16(json_length);
    return send_msg_header() && write_data(&jlen, 2) && write_data(json.data(), json_length) &&
           send_msg_end();
}

// ---------------------------------------------------------------- queries

int QVTComuClient::query_dev_config() {
    send_request(4, "{\"Keywords\":\"all\"}");
    return 0;
}

int QVTComuClient::get_config_query_response(std::string& text) {
    std::string json;
    get_response(json);
    qvlog::err("ALERT:[query get config]] ：打印机返回信息： " + json);
    Answer answer;
    if (!read_answer(json, answer)) return -1;
    if (answer.code != 0) {
        text = answer.description;
        return answer.code;
    }
    std::string type, model;
    if (!string_item(answer.doc.get(), "QueryReponse", json, type) ||
        !string_item(answer.doc.get(), "MfpModelType", json, model))
        return -1;
    text = type;
    qvlog::err("ALERT: 获取设备类型成功！" + text);
    mfp_model_type = model;
    return 0;
}

int QVTComuClient::query_dev_state() {
    send_request(6, "{\"Keywords\":\"all\",\"CheckMachineState\":true}");
    return 0;
}

bool QVTComuClient::can_machine_dotask() {
    std::string json;
    get_response(json);
    qvlog::err("ALERT:[get machine state]] ：打印机返回信息： " + json);
    Answer answer;
    if (!read_answer(json, answer) || answer.code != 0) return false;
    cJSON* can = cJSON_GetObjectItem(answer.doc.get(), "CanDoTask");
    if (!can) return true;  // printers that do not report it take tasks
    if (cJSON_IsBool(can)) return cJSON_IsTrue(can);
    if (cJSON_IsNumber(can)) return can->valueint != 0;
    report_bad_key("CanDoTask", json);
    return false;
}

// ---------------------------------------------------------------- job ticket

bool QVTComuClient::is_size_in_range(float width, float height, float size_w, float size_h) {
    double w = width, h = height, sw = size_w, sh = size_h;
    auto near = [](double v, double target) { return v >= target - 10 && v <= target + 10; };
    return (near(w, sw) && near(h, sh)) || (near(w, sh) && near(h, sw));
}

namespace {

struct PaperSize {
    const char* option;  // option value and size name fragment
    const char* ticket;
    float w, h;
};

const PaperSize kPapers[] = {
    {"A3", "a3", 842, 1190}, {"A4", "a4", 842, 595},  {"A5", "a5", 421, 595},  {"B4", "b4", 1032, 729},
    {"B5", "b5", 516, 729},  {"8K", "8k", 765, 1105}, {"16K", "16k", 552, 765},
};

// A copy count must reach the printer as a JSON number.
std::string copies_text(const std::string& value) {
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) return value;
    long n = leading_int(value);
    return std::to_string(n > 0 ? n : 1);
}

std::string host_name() {
    char buf[128];
    if (gethostname(buf, sizeof buf) != 0) return "";
    buf[sizeof buf - 1] = '\0';
    return buf;
}

}  // namespace

std::string QVTComuClient::probe_paper(OptionMap& options, const std::string& path) {
    const std::string& page = options["pagesize"];
    for (const PaperSize& p : kPapers)
        if (page == p.option) return tosmall(page);
    const std::string& slot = options["inputslot"];
    if (!(slot == "Auto" || slot == "Bypass" || slot.empty())) return "auto";

    char output[1024];
    std::string command = "pdfinfo " + shell_quote(path) + " | grep 'Page size:'";
    exec_sh(command.c_str(), output);
    std::string first_line = output;
    first_line = first_line.substr(0, first_line.find('\n'));
    if (first_line.empty()) return "auto";

    std::istringstream in(first_line);
    std::string page_word, size_word, x_word, pts_word, name;
    float width = 0, height = 0;
    bool read = static_cast<bool>(in >> page_word >> size_word >> width >> x_word >> height);
    if (!read) {
        // No sound dimensions: nothing to match.
        qvlog::err("ALERT:[papersize] " + first_line);
        return "auto";
    }
    in >> pts_word >> name;
    std::ostringstream line;
    line << "ALERT:[papersize] " << width << " " << height << " " << name;
    qvlog::err(line.str());

    if (name.empty()) {
        for (const PaperSize& p : kPapers)
            if (is_size_in_range(width, height, p.w, p.h)) return p.ticket;
        return "auto";
    }
    for (const PaperSize& p : kPapers)
        if (name.find(p.option) != std::string::npos) return p.ticket;
    return "auto";
}

int QVTComuClient::get_print_json_args(OptionMap& options, std::string& ticket, std::string path) {
    using qvjson::escape;
    std::string t = "{";
    t += "\"Copies\":" + copies_text(options["print_copies"]) + ",";

    const std::string& color = options["colormodel"];
    if (!color.empty()) {
        bool colour = color == "RGB" || color == "Color" || color == "COLOR";
        t += colour ? "\"ColorMode\":\"auto\"," : "\"ColorMode\":\"monochrome\",";
    }

    t += "\"PaperSize\":\"" + escape(probe_paper(options, path)) + "\",";

    // The pages reach the printer already laid out: the ticket always says
    // portrait, which is what the printers have always been sent.
    options["pageorientation"] = "portrait";
    const std::string& orientation = options["pageorientation"];
    if (orientation == "4" || orientation == "5") {
        t += "\"Orientation\":\"landscape\",";
    } else if (!orientation.empty() && orientation != "None") {
        t += "\"Orientation\":\"" + escape(tosmall(orientation)) + "\",";
    }

    const std::string& slot = options["inputslot"];
    if (!slot.empty()) t += "\"InputTray\":\"" + escape(tosmall(slot)) + "\",";

    const std::string& duplex = options["duplex"];
    if (!duplex.empty()) {
        if (duplex == "None") {
            t += "\"DuplexMode\":\"simple\",";
        } else {
            t += "\"DuplexMode\":\"double\",";
            bool reversed = !options["nolandscape"].empty() && mfp_model_type != "HLZ-RK4";
            if (duplex == "DuplexTumble")
                t += reversed ? "\"DuplexDir\":\"book\"," : "\"DuplexDir\":\"tablet\",";
            else if (duplex == "DuplexNoTumble")
                t += reversed ? "\"DuplexDir\":\"tablet\"," : "\"DuplexDir\":\"book\",";
        }
    }

    t += options["collate"] == "true" ? "\"Collate\":\"sort\"," : "\"Collate\":\"group\",";

    const std::string& toner = options["tonersave"];
    if (!toner.empty()) t += "\"TonerSave\":\"" + escape(tosmall(toner)) + "\",";

    const std::string& staple = options["binding"];
    if (!staple.empty()) t += "\"Staple\":\"" + escape(staple) + "\",";

    const std::string& nup = options["number-up"];
    const std::string& layout = options["number-up-layout"];
    if (nup.empty() || nup == "1" || layout.empty()) {
        t += "\"SpecialMode\":\"none\",";
    } else {
        t += "\"SpecialMode\":\"multi_shot\",\"NUp\":\"" + escape(nup) + "up\",";
        if (layout == "lrtb" || layout == "lrbt")
            t += "\"NUpOrder\":\"z\",";
        else if (layout == "rltb" || layout == "rlbt")
            t += "\"NUpOrder\":\"reverse_z\",";
        else if (layout == "tblr" || layout == "btlr")
            t += "\"NUpOrder\":\"reverse_n\",";
        else
            t += "\"NUpOrder\":\"n\",";
    }

    if (options["format"] == "tif") {
        t += "\"FileName\":\"QVDriverProduceFile\",\"FileFormate\":\"tif\",";
    } else {
        t += "\"FileName\":\"QVDriverProduceFile\",\"FileFormate\":\"pdf\",";
        t += options["autopaper"] == "no" ? "\"FitToPage\":false," : "\"FitToPage\":true,";
    }

    t += "\"ClientVersion\":\"Linux-QvrMfpPrint " + std::string(DRV_VERSION) + "@" + escape(host_name()) + "\"";
    t += "}";
    ticket = t;
    return 0;
}

// ---------------------------------------------------------------- print job

bool QVTComuClient::print_file(std::string path, OptionMap& options) {
    msg_code = 512;
    msg_reserved = 0;
    std::string ticket;
    get_print_json_args(options, ticket, path);
    qvlog::err("ALERT:[JSON] length： " + std::to_string(ticket.size()));
    qvlog::err("ALERT:[json] 待发送JSON信息：" + ticket);
    if (ticket.size() > kMaxJsonLength) {
        qvlog::err("ALERT:[JSON] 任务参数过长，无法发送！");
        return false;
    }
    json_length = static_cast<uint16_t>(ticket.size());

    UniqueFd file;
    if (access(path.c_str(), F_OK) == 0) file.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
    uint64_t total = kFrameOverhead + ticket.size() + doc_length;
    if (total > kMaxFrameLength) {
        qvlog::err("ALERT:[文件长度] 文件过大，超出帧格式上限，无法发送！");
        return false;
    }
    msg_length = static_cast<uint32_t>(total);

    uint16_t jlen = htole16(json_length);
    if (!send_msg_header() || !write_data(&jlen, 2) || !write_data(ticket.data(), json_length)) return false;

    char piece[kPieceSize];
    uint64_t pieces = doc_length / kPieceSize;
    size_t rest = doc_length % kPieceSize;
    for (uint64_t i = 0; i <= pieces; ++i) {
        size_t want = i < pieces ? kPieceSize : rest;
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
    send_request(514, task_id_json(task_id));
    return 0;
}

int QVTComuClient::get_cancel_response(std::string& text) {
    std::string json;
    get_response(json);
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
