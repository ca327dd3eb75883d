// A link that breaks: a request whose frame did not go out says so, and an
// answer that never came is logged as a dead link, not as a JSON error.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mem_client.h"
#include "printer_core.h"
#include "output.h"

namespace {

// Refuses every write from the `fail_at`-th on (0: the first).
struct BreakingLink : qvtest::MemClient {
    explicit BreakingLink(size_t at) : fail_at(at) {}
    bool write_data(const void* data, int length) override {
        if (writes.size() >= fail_at) return false;
        return qvtest::MemClient::write_data(data, length);
    }
    size_t fail_at;
};

TEST(Link, RequestWhoseFrameIsNotSentFails) {
    const std::pair<const char*, std::function<int(QVTComuClient&)>> requests[] = {
        {"configuration query", [](QVTComuClient& c) { return c.query_dev_config(); }},
        {"cancel", [](QVTComuClient& c) { return c.cancel_print_task("15"); }},
    };
    // Header (4 writes), JSON length, JSON text, trailer: a failure at any
    // of them leaves the frame unsent.
    for (const auto& [name, send] : requests) {
        for (size_t at = 0; at < 7; ++at) {
            BreakingLink link(at);
            EXPECT_EQ(-1, send(link)) << name << " failing at write " << at;
        }
        BreakingLink whole(100);
        EXPECT_EQ(0, send(whole)) << name;
        EXPECT_EQ(7u, whole.writes.size()) << name;
    }
}

TEST(Link, AnswerThatNeverCameIsNotAJsonError) {
    struct Reader {
        const char* tag;
        std::function<bool(QVTComuClient&)> failed;
    };
    const Reader readers[] = {
        {"ALERT:[query get config]] ", [](QVTComuClient& c) {
             std::string text = "old";
             return c.get_config_query_response(text) == -1 && text == "old";
         }},
        {"ALERT:[get machine state]] ", [](QVTComuClient& c) { return !c.can_machine_dotask(); }},
        {"ALERT:[cancel]] ", [](QVTComuClient& c) {
             std::string text = "old";
             return c.get_cancel_response(text) == -1 && text == "old";
         }},
    };
    // No bytes at all, and a frame that breaks off inside its header.
    const std::string inputs[] = {"", qvemu::encode_frame(4, R"({"ErrorCode":0})").substr(0, 7)};
    for (const auto& reader : readers) {
        for (const auto& input : inputs) {
            qvtest::MemClient link;
            link.input = input;
            qvtest::OutputCapture err;
            EXPECT_TRUE(reader.failed(link)) << reader.tag << input.size();
            const std::string log = err.err();
            EXPECT_NE(std::string::npos, log.find(std::string(reader.tag) + "：等待打印机返回信息失败！\n"))
                << reader.tag << "\n" << log;
            EXPECT_EQ(std::string::npos, log.find("JSON解析错误")) << reader.tag << "\n" << log;
        }
    }
}

// The printers' answers have always been read once their text is complete;
// a missing trailer is logged but does not lose the answer.
TEST(Link, AnswerWithoutItsTrailerIsStillRead) {
    const std::string frame =
        qvemu::encode_frame(4, R"({"ErrorCode":0,"QueryReponse":"Quorvanta.X","MfpModelType":"X"})");
    qvtest::MemClient link;
    link.input = frame.substr(0, frame.size() - 2);
    qvtest::OutputCapture err;
    std::string text;
    EXPECT_EQ(0, link.get_config_query_response(text));
    EXPECT_EQ("Quorvanta.X", text);
    EXPECT_NE(std::string::npos, err.err().find("ALERT:[query get config]] ：应答帧不完整，已读取其内容 \n"))
        << err.err();
}

}  // namespace
