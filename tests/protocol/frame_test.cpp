// The request frames on the wire, checked by the fake printer's own decoder,
// and the reading of the printer's answers.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "mem_client.h"
#include "output.h"
#include "printer_core.h"
#include "process.h"

namespace {

using qvtest::MemClient;

// Each int becomes one char, so values above 0x7F turn into the matching byte and zeros become NUL
// characters inside the string, as the frame layouts below need.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// Decodes the client's output with the fake printer, fed in random pieces.
std::vector<qvemu::Request> decode(const std::string& wire, std::vector<std::string>* errors = nullptr) {
    // Documents are kept so that the document-frame test can compare each request's body and its
    // hash with the file that was sent.
    qvemu::Script script;
    script.keep_documents = true;
    qvemu::PrinterCore core(script);
    // The fixed seed makes the piece sizes the same on every run; each piece is 1 to 3000 bytes,
    // capped by what is left, so the loop always advances and an empty wire feeds nothing.
    std::mt19937 rng(7);
    // Whatever the fake printer writes back lands here and is not looked at.
    std::string answers;
    for (size_t off = 0; off < wire.size();) {
        size_t n = std::min<size_t>(wire.size() - off, 1 + rng() % 3000);
        core.feed(reinterpret_cast<const uint8_t*>(wire.data()) + off, n, answers);
        off += n;
    }
    if (errors) *errors = core.errors();
    return core.requests();
}

// Layout traced: magic AA 55, total length 14 as four little-endian bytes, code 6 in two bytes,
// two zero bytes, a zero JSON length in two bytes, then the trailer 55 AA: 2+4+2+2+2+2 = 14.
TEST(Frame, EmptyFrameIsFourteenBytes) {
    MemClient c;
    ASSERT_TRUE(c.send_empty_frame(6));
    EXPECT_EQ(c.wire, bytes({0xAA, 0x55, 0x0E, 0, 0, 0, 0x06, 0, 0, 0, 0, 0, 0x55, 0xAA}));
    auto reqs = decode(c.wire);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].head_ok && reqs[0].trailer_ok);
    EXPECT_EQ(reqs[0].json, "");
}

// The JSON text is 18 bytes (0x12), so the total length is 14 + 18 = 32 (0x20).
TEST(Frame, ConfigurationQuery) {
    MemClient c;
    EXPECT_EQ(c.query_dev_config(), 0);
    std::string json = "{\"Keywords\":\"all\"}";
    EXPECT_EQ(c.wire, bytes({0xAA, 0x55, 0x20, 0, 0, 0, 0x04, 0, 0, 0, 0x12, 0}) + json + bytes({0x55, 0xAA}));
    // Header in four writes, then the length, the text and the trailer.
    EXPECT_EQ(c.writes, (std::vector<int>{2, 4, 2, 2, 2, 18, 2}));
}

TEST(Frame, MachineStateAndTaskRequestsDecode) {
    MemClient c;
    c.query_dev_state();
    EXPECT_TRUE(c.query_print_state("7"));
    c.cancel_print_task("7");
    std::vector<std::string> errors;
    auto reqs = decode(c.wire, &errors);
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].code, 6);
    EXPECT_EQ(reqs[0].json, "{\"Keywords\":\"all\",\"CheckMachineState\":true}");
    // The JSON is 43 bytes, plus the 14 bytes of frame overhead gives 57; the task query's 14-byte
    // JSON gives 28 the same way.
    EXPECT_EQ(reqs[0].total_length, 57u);
    EXPECT_EQ(reqs[1].code, 513);
    EXPECT_EQ(reqs[1].json, "{\"TaskId\":\"7\"}");
    EXPECT_EQ(reqs[1].total_length, 28u);
    EXPECT_EQ(reqs[2].code, 514);
    // None of these three requests carries a document, so every frame has a zero reserved field
    // and a zero document length.
    for (auto& r : reqs) {
        EXPECT_TRUE(r.head_ok && r.trailer_ok);
        EXPECT_EQ(r.reserved, 0);
        EXPECT_EQ(r.doc_length, 0u);
    }
    // Code 513 and total length 28 as the printer sees them on the wire.
    size_t second = 57;
    // The second frame starts at offset 57; skipping its two magic bytes leaves the four-byte
    // length 0x1C (28) and then code 513 stored little-endian as 01 02.
    EXPECT_EQ(c.wire.substr(second + 2, 6), bytes({0x1C, 0, 0, 0, 0x01, 0x02}));
}

TEST(Frame, TaskIdIsEscapedIntoValidJson) {
    // The id holds a quote, a backslash and a newline; only a correctly escaped ticket parses and
    // gives the same string back.
    const std::string id = "a\"b\\c\nd";
    MemClient c;
    EXPECT_TRUE(c.query_print_state(id));
    auto reqs = decode(c.wire);
    ASSERT_EQ(reqs.size(), 1u);
    cJSON* doc = cJSON_Parse(reqs[0].json.c_str());
    ASSERT_NE(doc, nullptr) << reqs[0].json;
    EXPECT_EQ(std::string(cJSON_GetObjectItem(doc, "TaskId")->valuestring), id);
    cJSON_Delete(doc);
}

// `piece_writes` are the expected sizes of the document-body writes: full 2048-byte pieces, then
// one short piece, which is zero bytes long when the size is a multiple of 2048 (0 gives {0}, 4096
// gives a trailing 0, 5000 ends with 904).
struct DocCase {
    size_t size;
    std::vector<int> piece_writes;
};

class DocumentFrame : public ::testing::TestWithParam<DocCase> {};

TEST_P(DocumentFrame, StreamedInPiecesWithExactLength) {
    const DocCase& dc = GetParam();
    std::string dir = qvtest::make_temp_dir("doc");
    std::string doc(dc.size, '\0');
    // With an odd multiplier the bytes run through all 256 values every 256 bytes, NULs and high
    // bytes included, so a dropped or shifted byte changes the comparison.
    for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>(i * 131 + 7);
    ASSERT_TRUE(qvtest::write_file(dir + "/d.pdf", doc));
    OptionMap opts{{"print_copies", "1"}, {"pagesize", "A4"}};
    MemClient c;
    qvtest::OutputCapture io;
    ASSERT_TRUE(c.print_file(dir + "/d.pdf", read_job_settings(opts)));
    std::string log = io.err();
    EXPECT_NE(log.find("ALERT:[文件长度] " + std::to_string(dc.size) + "\n"), std::string::npos) << log;

    std::vector<std::string> errors;
    auto reqs = decode(c.wire, &errors);
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.code, 512);
    EXPECT_TRUE(r.head_ok && r.trailer_ok);
    // The 14 bytes are the same overhead an empty frame has; the JSON and the document are counted
    // on top of it.
    EXPECT_EQ(r.total_length, r.json.size() + dc.size + 14);
    EXPECT_EQ(r.doc, doc);
    EXPECT_EQ(r.doc_sha256, qvemu::sha256_hex(doc));
    EXPECT_NE(log.find("ALERT:[json] 待发送JSON信息：" + r.json + "\n"), std::string::npos);
    // header 4, JSON length, ticket, the pieces, trailer
    ASSERT_EQ(c.writes.size(), 7 + dc.piece_writes.size());
    // Writes 0 to 5 are the header, the JSON length and the ticket; the last write is the trailer,
    // so everything between them is the document.
    std::vector<int> pieces(c.writes.begin() + 6, c.writes.end() - 1);
    EXPECT_EQ(pieces, dc.piece_writes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DocumentFrame,
                         ::testing::Values(DocCase{0, {0}}, DocCase{4096, {2048, 2048, 0}},
                                           DocCase{5000, {2048, 2048, 904}}));

// The file does not exist, so the send must fail before the first byte is written.
TEST(Frame, MissingDocumentSendsNothing) {
    MemClient c;
    OptionMap opts{{"print_copies", "1"}, {"pagesize", "A4"}};
    qvtest::OutputCapture io;
    EXPECT_FALSE(c.print_file(qvtest::make_temp_dir("m") + "/absent.pdf", read_job_settings(opts)));
    EXPECT_NE(io.err().find("ALERT:[open print file] 打开待打印文件出错！\n"), std::string::npos);
    // A lone trailer would only put the printer's reader out of step.
    EXPECT_EQ(c.wire, "");
}

TEST(Frame, DocumentTooLargeForTheFrameIsRefusedBeforeSending) {
    std::string path = qvtest::make_temp_dir("big") + "/big.pdf";
    // A failing truncate shows the path is new before it is created empty.
    ASSERT_EQ(truncate(path.c_str(), 0), -1);  // not there yet
    ASSERT_TRUE(qvtest::write_file(path, ""));
    // 0x80000000 is 2^31 bytes; a sparse file of that size needs no disk space, and it must be
    // refused on its size alone.
    ASSERT_EQ(truncate(path.c_str(), 0x80000000LL), 0);  // sparse, 2 GiB
    MemClient c;
    OptionMap opts{{"print_copies", "1"}, {"pagesize", "A4"}};
    qvtest::OutputCapture io;
    EXPECT_FALSE(c.print_file(path, read_job_settings(opts)));
    EXPECT_NE(io.err().find("文件过大"), std::string::npos) << io.err();
    EXPECT_EQ(c.wire, "");
}

// The file is announced as 10000 bytes, but after the first 2048-byte piece it is cut to 3000, so
// the client reads less than it promised.
TEST(Frame, DocumentThatShrinksWhileSentStopsWithoutPadding) {
    std::string path = qvtest::make_temp_dir("shrink") + "/d.pdf";
    ASSERT_TRUE(qvtest::write_file(path, std::string(10000, 'x')));
    MemClient c;
    // Cut the file once the first piece is on its way.
    c.before_write = [&](size_t index) {
        // Write 6 is the first document piece, following the six header, length and ticket writes.
        if (index == 6) {
            ASSERT_EQ(truncate(path.c_str(), 3000), 0);
        }
    };
    OptionMap opts{{"print_copies", "1"}, {"pagesize", "A4"}};
    qvtest::OutputCapture io;
    EXPECT_FALSE(c.print_file(path, read_job_settings(opts)));
    EXPECT_NE(io.err().find("ALERT:[read print file]"), std::string::npos) << io.err();
    std::string tail = c.wire.substr(c.wire.size() - 2);
    // The frame is left incomplete rather than padded out and closed with a trailer.
    EXPECT_NE(tail, bytes({0x55, 0xAA}));
    // Only the piece read before the cut had the full 2048 bytes.
    EXPECT_EQ(std::count(c.writes.begin() + 6, c.writes.end(), 2048), 1);
}

// ---------------------------------------------------------------- answers

// A client whose next answer is one frame with this JSON text.
struct Answering : MemClient {
    // The reply is preloaded as the client's input, so the next read the client makes returns
    // exactly this frame.
    Answering(uint16_t code, const std::string& json) { input = qvemu::encode_frame(code, json); }
};

struct ConfigCase {
    std::string json;
    int result;
    std::string text;
    std::string model;
};

TEST(Answers, ConfigurationResponse) {
    // The first two cases show keys are matched without regard to case; a nonzero ErrorCode
    // returns that code and puts Description in the text; any missing field, a string ErrorCode, a
    // numeric QueryReponse, non-JSON or a non-object gives -1 and leaves both outputs as they
    // were.
    const ConfigCase cases[] = {
        {R"({"ErrorCode":0,"QueryReponse":"Quorvanta.HTZ-K582PRW","MfpModelType":"HTZ-K582PRW"})", 0,
         "Quorvanta.HTZ-K582PRW", "HTZ-K582PRW"},
        {R"({"errorcode":0,"queryreponse":"Q.X","mfpmodeltype":"X"})", 0, "Q.X", "X"},  // key case ignored
        {R"({"ErrorCode":3,"Description":"busy"})", 3, "busy", "before"},
        {R"({"ErrorCode":0,"QueryReponse":"Q.X"})", -1, "untouched", "before"},
        {R"({"ErrorCode":"0","QueryReponse":"Q.X","MfpModelType":"X"})", -1, "untouched", "before"},
        {R"({"QueryReponse":"Q.X","MfpModelType":"X"})", -1, "untouched", "before"},
        {R"({"ErrorCode":0,"QueryReponse":7,"MfpModelType":"X"})", -1, "untouched", "before"},
        {"not json", -1, "untouched", "before"},
        {"", -1, "untouched", "before"},
        {"[1,2]", -1, "untouched", "before"},
    };
    for (const auto& tc : cases) {
        Answering c(4, tc.json);
        // Seeding the model with "before" shows whether the call wrote it.
        c.mfp_model_type = "before";
        std::string text = "untouched";
        qvtest::OutputCapture io;
        EXPECT_EQ(c.get_config_query_response(text), tc.result) << tc.json;
        EXPECT_EQ(text, tc.text) << tc.json;
        EXPECT_EQ(c.mfp_model_type, tc.model) << tc.json;
        std::string log = io.err();
        // The raw answer is logged for every case, invalid ones included.
        EXPECT_NE(log.find("ALERT:[query get config]] ：打印机返回信息： " + tc.json + "\n"), std::string::npos);
        if (tc.result == 0) {
            EXPECT_NE(log.find("ALERT: 获取设备类型成功！" + tc.text + "\n"), std::string::npos);
        }
    }
}

TEST(Answers, MachineStateResponse) {
    // A missing CanDoTask counts as ready, the number 1 counts as true, a string does not, and a
    // nonzero or missing ErrorCode means not ready whatever CanDoTask says.
    const std::pair<std::string, bool> cases[] = {
        {R"({"ErrorCode":0})", true},
        {R"({"ErrorCode":0,"CanDoTask":true})", true},
        {R"({"ErrorCode":0,"CanDoTask":false})", false},
        {R"({"ErrorCode":0,"CanDoTask":1})", true},
        {R"({"ErrorCode":0,"CanDoTask":"yes"})", false},
        {R"({"ErrorCode":2,"CanDoTask":true})", false},
        {R"({"CanDoTask":true})", false},
        {"garbage", false},
        {"", false},
    };
    for (const auto& [json, ready] : cases) {
        Answering c(6, json);
        qvtest::OutputCapture io;
        EXPECT_EQ(c.can_machine_dotask(), ready) << json;
        // Only the two non-JSON answers are expected to log the parse error.
        if (json.empty() || json == "garbage") {
            EXPECT_NE(io.err().find("ALERT:[response] ：JSON解析错误 " + json + "\n"), std::string::npos);
        }
    }
}

TEST(Answers, PrintResponse) {
    const std::tuple<std::string, bool, std::string> cases[] = {
        {R"({"ErrorCode":0,"TaskId":"15"})", true, "15"},
        {R"({"ErrorCode":4,"Description":"no paper"})", false, "old"},
        {R"({"ErrorCode":0,"TaskId":15})", false, "old"},
        {R"({"ErrorCode":0})", false, "old"},
        {R"({"TaskId":"15"})", false, "old"},
        {"{", false, "old"},
    };
    for (const auto& [json, ok, id] : cases) {
        Answering c(512, json);
        std::string task = "old";
        Refusal refusal;
        qvtest::OutputCapture io;
        EXPECT_EQ(c.get_print_response(task, &refusal), ok) << json;
        EXPECT_EQ(task, id) << json << ": a refusal is no task id";
        if (ok) {
            EXPECT_NE(io.err().find("ALERT: 打印任务发送成功！\n"), std::string::npos);
        }
        // Only the answer with a nonzero ErrorCode is a refusal; a numeric TaskId, missing fields
        // or broken JSON fail without filling `refusal`.
        EXPECT_EQ(refusal.refused, json.find("no paper") != std::string::npos) << json;
        if (refusal.refused) {
            EXPECT_EQ(refusal.code, 4);
            EXPECT_EQ(refusal.description, "no paper");
        }
    }
    // With no input there is no answer, and the call without a refusal pointer must still return
    // false.
    MemClient none;
    std::string task = "old";
    EXPECT_FALSE(none.get_print_response(task));
}

TEST(Answers, TaskStateResponse) {
    using Kind = TaskState::Kind;
    struct Case {
        std::string json;
        bool ok;
        Kind kind;
        std::string name, cause, refusal;
    };
    // Known states get their own kind, an unknown name gives Other and an empty one Empty;
    // ErrorCause is kept only for ERROR; on failure the name stays "old" and the kind is Other,
    // and a nonzero ErrorCode also copies Description into the refusal.
    const Case cases[] = {
        {R"({"ErrorCode":0,"State":"FINISHED"})", true, Kind::Finished, "FINISHED", "", ""},
        {R"({"ErrorCode":0,"State":"QUEUED"})", true, Kind::Queued, "QUEUED", "", ""},
        {R"({"ErrorCode":0,"State":"WARMING"})", true, Kind::Other, "WARMING", "", ""},
        {R"({"ErrorCode":0,"State":""})", true, Kind::Empty, "", "", ""},
        {R"({"ErrorCode":0,"State":"ERROR","ErrorCause":"卡纸"})", true, Kind::Error, "ERROR", "卡纸", ""},
        {R"({"ErrorCode":0,"State":"ERROR"})", true, Kind::Error, "ERROR", "", ""},
        {R"({"ErrorCode":0,"State":"FINISHED","ErrorCause":"x"})", true, Kind::Finished, "FINISHED", "", ""},
        {R"({"ErrorCode":9,"Description":"no such task"})", false, Kind::Other, "old", "", "no such task"},
        {R"({"ErrorCode":0})", false, Kind::Other, "old", "", ""},
        {R"({"ErrorCode":0,"State":null})", false, Kind::Other, "old", "", ""},
        {"nope", false, Kind::Other, "old", "", ""},
    };
    for (const auto& c : cases) {
        Answering client(513, c.json);
        TaskState got;
        got.name = "old";
        Refusal refusal;
        qvtest::OutputCapture io;
        EXPECT_EQ(client.get_state_query_response(got, &refusal), c.ok) << c.json;
        EXPECT_EQ(got.kind, c.kind) << c.json;
        EXPECT_EQ(got.name, c.name) << c.json;
        EXPECT_EQ(got.cause, c.cause) << c.json;
        EXPECT_EQ(refusal.description, c.refusal) << c.json;
        if (c.ok) {
            EXPECT_NE(io.err().find("ALERT: 状态查询成功！" + c.json + "\n"), std::string::npos);
        }
    }
    // A client given no input makes the call fail and log that waiting for the printer's answer
    // failed.
    MemClient none;
    TaskState got;
    qvtest::OutputCapture io;
    EXPECT_FALSE(none.get_state_query_response(got));
    EXPECT_NE(io.err().find("ALERT: alert [query task state]] ：等待打印机返回信息失败！"), std::string::npos);
}

TEST(Answers, CancelResponse) {
    // Both ErrorCode and Description are needed: a nonzero code is returned and still sets the
    // text, while a missing field or empty input gives -1 with the text untouched.
    const std::tuple<std::string, int, std::string> cases[] = {
        {R"({"ErrorCode":0,"Description":"canceled"})", 0, "canceled"},
        {R"({"ErrorCode":5,"Description":"already done"})", 5, "already done"},
        {R"({"ErrorCode":0})", -1, "old"},
        {R"({"Description":"canceled"})", -1, "old"},
        {"", -1, "old"},
    };
    for (const auto& [json, result, text] : cases) {
        Answering c(514, json);
        std::string got = "old";
        qvtest::OutputCapture io;
        EXPECT_EQ(c.get_cancel_response(got), result) << json;
        EXPECT_EQ(got, text) << json;
        if (result == 0) {
            EXPECT_NE(io.err().find("ALERT: 打印任务取消成功！canceled\n"), std::string::npos);
        }
    }
}

TEST(Utilities, ToSmallAndShellRunner) {
    MemClient c;
    // Only ASCII letters are lowered; the UTF-8 "Ä" and the characters '-', '_' and '9' pass
    // through unchanged.
    EXPECT_EQ(c.tosmall("A4"), "a4");
    EXPECT_EQ(c.tosmall("Auto"), "auto");
    EXPECT_EQ(c.tosmall(""), "");
    EXPECT_EQ(c.tosmall("Ä-Z_9"), "Ä-z_9");
    using qvcmd::Command;
    // The buffer starts as "stale" so each call is shown to clear it even when the command prints
    // nothing or fails.
    char out[1024] = "stale";
    EXPECT_EQ(c.exec_sh(Command("true"), out), 0);
    EXPECT_STREQ(out, "");
    strcpy(out, "stale");
    {
        qvtest::OutputCapture quiet;
        // Capturing the output keeps the failed start's messages out of the test log.
        EXPECT_NE(c.exec_sh(Command("/nonexistent/program"), out), 0);
    }
    EXPECT_STREQ(out, "");
    // The word passes backslash-n literally and printf itself turns it into newlines.
    c.exec_sh(Command("printf").word("a\\nb\\n"), out);
    EXPECT_STREQ(out, "a\nb\n");
    // No shell: shell syntax in a word is one argument, never run.
    const std::string marker = qvtest::make_temp_dir("runner") + "/ran";
    strcpy(out, "stale");
    EXPECT_EQ(c.exec_sh(Command("printf").word("%s").quoted("x; touch " + marker), out), 0);
    EXPECT_EQ(std::string(out), "x; touch " + marker);
    EXPECT_FALSE(qvtest::file_exists(marker));
    // The whole output is read; the member keeps its 1,023 characters.
    EXPECT_EQ(c.exec_sh(Command("seq").word("1").word("100000"), out), 0);
    EXPECT_EQ(strlen(out), 1023u);
}

}  // namespace
