// Whole jobs through the real qvback binary to the fake printer over real
// TCP, inside a private network namespace: status lines, the monitor's
// outcome for every task state, exit codes, and SIGTERM in each phase.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "fixtures.h"
#include "namespaces.h"
#include "output.h"
#include "process.h"
#include "sha256.h"
#include "tcp_printer.h"

namespace {

using qvtest::ProcResult;
using qvtest::ProcSpec;
using qvtest::has_line;

const std::vector<std::string> kConnected = {
    "STATE: - printer-state-reason connecting-to-device", "ATTR: marker-colors=none",
    "ATTR: marker-types=developer", "ATTR: marker-names=Vestrolon"};
const std::vector<std::string> kCleared = {
    "STATE: - printer-state-reason paused",         "STATE: - printer-state-reason media-needed",
    "STATE: - printer-state-reason media-low",      "STATE: - printer-state-reason media-empty",
    "STATE: - printer-state-reason marker-supply-empty", "STATE: - printer-state-reason marker-supply-low",
    "STATE: - printer-state-reason input-tray-missing",  "STATE: - printer-state-reason cover-open",
    "STATE: - printer-state-reason media-jam"};

std::vector<std::string> status_lines(const std::string& err) {
    std::vector<std::string> out;
    for (auto& l : qvtest::split_lines(err))
        if (l.rfind("STATE:", 0) == 0 || l.rfind("ATTR:", 0) == 0) out.push_back(l);
    return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Job : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PRIVATE_NAMESPACES("/tmp", "/var/spool/cups");
        work_ = qvtest::make_temp_dir("job");
    }
    void TearDown() override {
        if (printer_) printer_->stop();
    }

    void start_printer(qvemu::Script script) {
        script.keep_documents = true;
        printer_ = std::make_unique<qvemu::TcpPrinter>(script, qvemu::TcpOptions{});
        std::string why;
        ASSERT_TRUE(printer_->start(&why)) << why;
    }

    ProcSpec job(const std::string& id, const std::string& title = "report.pdf",
                 const std::string& document = "%PDF-1.4 not really a pdf\n") {
        ProcSpec spec;
        spec.exe = QVBACK_PATH;
        spec.argv = {"qvback://127.0.0.1", id, "alice", title, "1", ""};
        spec.env["DEVICE_URI"] = "qvback://127.0.0.1";
        spec.env["PPD"] = std::nullopt;
        spec.stdin_data = document;
        spec.timeout_s = 120;
        return spec;
    }

    std::vector<qvemu::Request> requests_with(uint16_t code) const {
        std::vector<qvemu::Request> out;
        for (auto& r : printer_->core().requests())
            if (r.code == code) out.push_back(r);
        return out;
    }

    std::string work_;
    std::unique_ptr<qvemu::TcpPrinter> printer_;
};

TEST_F(Job, FinishedJobSendsTheSpooledDocumentAndClearsReasons) {
    qvemu::Script script;
    script.states = {"STARTED", "QUEUED", "FINISHED"};
    start_printer(script);
    std::string document = "%PDF-1.4\n";
    for (int i = 0; i < 5000; ++i) document += static_cast<char>(i * 31);
    ProcSpec spec = job("42", "report.pdf", document);
    spec.env["QVBACK_KEEP_JOB_FILES"] = "1";  // to compare with the spool file
    ProcResult r = qvtest::run(spec);
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(status_lines(r.err), concat(kConnected, kCleared));
    auto info = qvtest::lines_with(r.err, "INFO:");
    std::vector<std::string> expected_info = {"INFO:  STARTED", "INFO: 打印任务启动 ", "INFO:  QUEUED",
                                              "INFO: 数据传输完毕 ", "INFO:  FINISHED", "INFO: 打印任务完成 "};
    EXPECT_EQ(info, expected_info);
    EXPECT_TRUE(has_line(r.err, "ALERT: 连接打印机127.0.0.1成功"));
    EXPECT_TRUE(has_line(r.err, "ALERT: alert  [print]] ：任务ID 15"));
    EXPECT_EQ(qvtest::lines_with(r.out, "Process"), std::vector<std::string>{"Process  print over ."});

    auto prints = requests_with(qvemu::kCodePrint);
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].doc, document);
    EXPECT_EQ(prints[0].doc, qvtest::read_file("/tmp/qvback/42/42")) << "the spool file is what was sent";
    EXPECT_TRUE(prints[0].head_ok && prints[0].trailer_ok);
    auto polls = requests_with(qvemu::kCodeTaskState);
    ASSERT_EQ(polls.size(), 3u);
    for (auto& p : polls) EXPECT_EQ(p.json, "{\"TaskId\":\"15\"}");
    EXPECT_TRUE(printer_->core().errors().empty());
}

struct OutcomeCase {
    const char* name;
    std::vector<std::string> states;
    std::optional<std::string> error_cause;
    bool refuse_print;
    long close_poll_after;  // -1: no cut
    int exit_code;
    std::vector<std::string> must_have;  // lines on standard error
    size_t polls;
};

TEST_F(Job, EveryTaskOutcomeEndsWithItsExitCode) {
    const OutcomeCase cases[] = {
        {"refused print", {"FINISHED"}, std::nullopt, true, -1, 5,
         {"ALERT: alert  [print]] ：错误信息 printer busy"}, 0},
        {"task error", {"STARTED", "ERROR"}, std::string("paper jam"), false, -1, 5,
         {"INFO:  STARTED", "INFO: 打印出错，错误原因：paper jam"}, 2},
        {"cancelled at the printer", {"CANCELED"}, std::nullopt, false, -1, 5,
         {"INFO:  CANCELED", "INFO: 打印任务取消 "}, 1},
        {"suspended", {"SUSPENDED"}, std::nullopt, false, -1, 5,
         {"INFO:  SUSPENDED", "INFO: 打印任务中断 "}, 1},
        {"empty state", {""}, std::nullopt, false, -1, 5, {"INFO:  ", "INFO:打印任务无法打印 "}, 1},
        {"unknown states are polled again", {"WARMING", "PRINTING", "FINISHED"}, std::nullopt, false, -1, 0,
         {"INFO:  WARMING", "INFO:  PRINTING", "INFO: 打印任务完成 "}, 3},
        {"printer hangs up mid-poll", {"STARTED"}, std::nullopt, false, 7, 5,
         {"ALERT: alert [query task state]] ：等待打印机返回信息失败！"}, 1},
    };
    int id = 60;
    for (const auto& c : cases) {
        qvemu::Script script;
        script.states = c.states;
        script.error_cause = c.error_cause;
        if (c.refuse_print) script.refuse[qvemu::kCodePrint] = {3, "printer busy"};
        if (c.close_poll_after >= 0) {
            script.close_after_bytes = c.close_poll_after;
            script.close_code = qvemu::kCodeTaskState;
        }
        start_printer(script);
        ProcResult r = qvtest::run(job(std::to_string(id++)));
        EXPECT_TRUE(r.exited(c.exit_code)) << c.name << "\n" << r.err;
        for (auto& line : c.must_have) EXPECT_TRUE(has_line(r.err, line)) << c.name << ": " << line;
        EXPECT_EQ(requests_with(qvemu::kCodeTaskState).size(), c.polls) << c.name;
        if (c.exit_code == 0) {
            EXPECT_EQ(status_lines(r.err), concat(kConnected, kCleared)) << c.name;
            EXPECT_TRUE(has_line(r.out, "Process  print over .")) << c.name;
        } else {
            // A failed job clears no printer-state reasons.
            EXPECT_EQ(status_lines(r.err), kConnected) << c.name;
            EXPECT_TRUE(has_line(r.out, "Process  print error  ")) << c.name;
        }
        printer_->stop();
    }
}

TEST_F(Job, UnreachablePrinterIsAConnectionFailure) {
    // Nothing listens: two wake-up rounds (no hardware address, so no
    // packet), then failure.
    ProcResult r = qvtest::run(job("70"));
    EXPECT_TRUE(r.exited(1)) << r.err;
    std::vector<std::string> expected = {"STATE: - printer-state-reason connecting-to-device",
                                         "STATE: + printer-state-reason timed-out",
                                         "STATE: - printer-state-reason timed-out"};
    EXPECT_EQ(status_lines(r.err), expected);
    EXPECT_EQ(qvtest::lines_with(r.err, "ALERT:[socket connect] wake up device! ").size(), 2u);
    EXPECT_TRUE(has_line(r.err, "ALERT: alert qvback [HNV] connect 打印机127.0.0.1失败"));
    EXPECT_TRUE(has_line(r.out, "connect_device error  "));
    std::printf("unreachable printer: exit after %.1f s\n", r.seconds);
}

TEST_F(Job, SigtermWhilePollingCancelsThePrinterTask) {
    qvemu::Script script;
    script.states = {"STARTED"};  // for ever
    start_printer(script);
    qvtest::Child child;
    ASSERT_TRUE(child.start(job("80")));
    ASSERT_TRUE(child.wait_for_err("INFO:  STARTED", 30));
    double sent = qvtest::now_s();
    child.signal(SIGTERM);
    ProcResult r = child.wait();
    double took = qvtest::now_s() - sent;
    ASSERT_TRUE(r.exited(5)) << r.err;
    EXPECT_TRUE(has_line(r.err, "ALERT: alert  [sig_handler] 取消信号 "));
    EXPECT_TRUE(has_line(r.err, "ALERT: 打印任务取消成功！task canceled"));
    EXPECT_TRUE(has_line(r.err, "ALERT: alert  [print]] ：任务已取消，ID为 15"));
    EXPECT_TRUE(has_line(r.out, "Process  print error  "));
    auto cancels = requests_with(qvemu::kCodeCancel);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].json, "{\"TaskId\":\"15\"}");
    // Every frame arrived whole: the decoder never lost step.
    EXPECT_TRUE(printer_->core().errors().empty());
    for (auto& req : printer_->core().requests()) EXPECT_TRUE(req.head_ok && req.trailer_ok);
    // The cancel follows at most the one exchange that was in flight.
    EXPECT_LT(took, 3.0);
    std::printf("cancel: exit %.2f s after SIGTERM\n", took);
}

// A cancel that lands while the printer has not yet named the task stays
// pending: the exchange in flight finishes, the cancel goes out as soon as
// the task id arrives, exactly once, and the job ends cancelled.
TEST_F(Job, SigtermBeforeTheTaskIdCancelsOnceItArrives) {
    qvemu::Script script;
    script.states = {"STARTED"};  // for ever, unless cancelled
    script.delay_code_ms[qvemu::kCodePrint] = 1500;  // the task id takes a while
    start_printer(script);
    qvtest::Child child;
    ASSERT_TRUE(child.start(job("81")));
    ASSERT_TRUE(child.wait_for_err("ALERT:[文件长度]", 30));
    child.signal(SIGTERM);
    ProcResult r = child.wait();
    ASSERT_TRUE(r.exited(5)) << r.err;
    EXPECT_TRUE(has_line(r.err, "ALERT: alert  [sig_handler] 取消信号 "));
    EXPECT_TRUE(has_line(r.err, "ALERT: alert  [print]] ：任务ID 15"));
    EXPECT_TRUE(has_line(r.err, "ALERT: alert  [print]] ：任务已取消，ID为 15"));
    EXPECT_TRUE(has_line(r.out, "Process  print error  "));
    auto cancels = requests_with(qvemu::kCodeCancel);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].json, "{\"TaskId\":\"15\"}");
    // No state was asked for a task being cancelled, and every frame
    // arrived whole.
    EXPECT_TRUE(requests_with(qvemu::kCodeTaskState).empty());
    EXPECT_TRUE(printer_->core().errors().empty());
    for (auto& req : printer_->core().requests()) EXPECT_TRUE(req.head_ok && req.trailer_ok);
}

TEST_F(Job, SigtermBeforeTheConnectionEndsTheBackend) {
    start_printer(qvemu::Script{});
    std::string fifo = work_ + "/stdin.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ProcSpec spec = job("82");
    spec.stdin_data.reset();
    spec.stdin_file = fifo;
    qvtest::Child child;
    ASSERT_TRUE(child.start(spec));
    int w = open(fifo.c_str(), O_WRONLY);  // the backend is spooling now
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "%PDF", 4), 4);
    ASSERT_TRUE(child.wait_for_err("[cin] begin", 10));
    child.signal(SIGTERM);
    ProcResult r = child.wait();
    close(w);
    EXPECT_EQ(r.term_signal, SIGTERM);
    EXPECT_EQ(printer_->connections(), 0);
}

TEST_F(Job, TiffJobSendsTheSchedulersSpoolFileUnchanged) {
    std::string tiff = "II*\0 a tiff document";
    ASSERT_TRUE(qvtest::write_file("/var/spool/cups/d00003-001", tiff));
    start_printer(qvemu::Script{});
    ProcSpec spec = job("3", "scan.tif", "the filter's copy, read and dropped");
    ProcResult r = qvtest::run(spec);
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto prints = requests_with(qvemu::kCodePrint);
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].doc, tiff);
    EXPECT_NE(prints[0].json.find("\"FileName\":\"QVDriverProduceFile\",\"FileFormate\":\"tif\","),
              std::string::npos);
    EXPECT_EQ(prints[0].json.find("FitToPage"), std::string::npos);
    EXPECT_FALSE(qvtest::file_exists("/tmp/qvback/3"));
}

// The scheduler runs the filter in front of the backend: with a .tif title
// the backend sends its own spool file, but still reads the filter's output
// to the end, so the filter never dies of a broken pipe and the job does
// not end "stopped due to filter errors".
TEST_F(Job, FilterInFrontOfATiffJobEndsCleanly) {
    std::string tiff = "II*";
    tiff += std::string(1, '\0');
    for (int i = 0; i < 100000; ++i) tiff += static_cast<char>(i * 7);
    ASSERT_TRUE(qvtest::write_file("/var/spool/cups/d00004-001", tiff));
    ASSERT_TRUE(qvtest::write_file(work_ + "/document", tiff));
    start_printer(qvemu::Script{});
    ProcSpec spec;
    spec.exe = "/bin/bash";
    spec.argv = {"bash", "-c",
                 "\"$0\" 4 alice scan.tif 1 '' < \"$2\" | \"$1\" 4 alice scan.tif 1 ''; "
                 "echo \"filter=${PIPESTATUS[0]} backend=${PIPESTATUS[1]}\"",
                 PSTOQVP_PATH, QVBACK_PATH, work_ + "/document"};
    spec.env["DEVICE_URI"] = "qvback://127.0.0.1";
    spec.env["PPD"] = std::nullopt;
    spec.timeout_s = 120;
    ProcResult r = qvtest::run(spec);
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_TRUE(has_line(r.out, "filter=0 backend=0")) << r.out << r.err;
    auto prints = requests_with(qvemu::kCodePrint);
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].doc, tiff);
}

// A document the preparation cannot read, or a selection that could not be
// made, ends the job cancelled before anything reaches the printer.
TEST_F(Job, UnpreparableDocumentIsNeverSent) {
    const std::string plain = work_ + "/plain.pdf";
    ASSERT_TRUE(qvtest::make_pdf(plain, 3));
    qvtest::ProcSpec make;
    make.exe = "/bin/sh";
    make.argv = {"sh", "-c", "gs -q -dSAFER -sDEVICE=pdfwrite -sOwnerPassword=o -sUserPassword=u -o \"$0.enc\" \"$0\"",
                 plain};
    ASSERT_TRUE(qvtest::run(make).exited(0));
    const std::string locked = qvtest::read_file(plain + ".enc");
    const std::string open = qvtest::read_file(plain);
    std::string many_ones = "1";
    for (int i = 1; i < 10000; ++i) many_ones += ",1";
    struct Row {
        const char* name;
        std::string document;
        std::string options;
        std::string cause;
    } rows[] = {
        {"password, a page range", locked, "page-ranges=2",
         "ALERT: alert qvback [HNV] the document cannot be read: it needs a password or it is damaged"},
        {"password, no page range", locked, "QVSF=50",
         "ALERT: alert qvback [HNV] the document cannot be read: it needs a password or it is damaged"},
        {"a selection of more Ghostscript runs than allowed", open, "page-ranges=" + many_ones,
         "ALERT: alert qvback [HNV] the page selection would need 10001 Ghostscript runs, more than 10000"},
    };
    start_printer(qvemu::Script{});
    int id = 95;
    for (const auto& row : rows) {
        ProcSpec spec = job(std::to_string(id++), "report.pdf", row.document);
        spec.argv[5] = row.options;
        spec.env["PPD"] = std::string(QV_SOURCE_DIR) + "/ppd/qvback.ppd";
        ProcResult r = qvtest::run(spec);
        EXPECT_TRUE(r.exited(5)) << row.name << "\n" << r.err;
        EXPECT_NE(r.err.find(row.cause), std::string::npos) << row.name << "\n" << r.err;
        EXPECT_NE(r.err.find("ALERT: alert qvback [HNV] job cancelled, nothing was sent: "), std::string::npos)
            << row.name << "\n" << r.err;
    }
    EXPECT_TRUE(requests_with(qvemu::kCodePrint).empty());
    EXPECT_EQ(printer_->connections(), 0);
}

// The slow one: a printer that takes a poll and never answers. The job must
// end after the transport's 60 s receive timeout, not hang.
TEST_F(Job, SilentPrinterEndsTheJobAfterTheReceiveTimeout) {
    qvemu::Script script;
    script.silent_codes = {qvemu::kCodeTaskState};
    start_printer(script);
    ProcResult r = qvtest::run(job("90"));
    EXPECT_TRUE(r.exited(5)) << r.err;
    EXPECT_GE(r.seconds, 59.0);
    EXPECT_LT(r.seconds, 90.0);
    std::printf("silent printer: exit after %.1f s\n", r.seconds);
}

}  // namespace
