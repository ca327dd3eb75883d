// Whole jobs through the real qvback binary to the fake printer over real
// TCP, inside a private network namespace: status lines, the monitor's
// outcome for every task state, exit codes, and SIGTERM in each phase.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/child_process.h"
#include "fixtures.h"
#include "namespaces.h"
#include "output.h"
#include "printer_fixture.h"
#include "process.h"
#include "scheduler_job.h"
#include "sha256.h"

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
    void TearDown() override { printer_.stop(); }

    void start_printer(qvemu::Script script) {
        script.keep_documents = true;
        printer_.start(script);
    }

    ProcSpec job(const std::string& id, const std::string& title = "report.pdf",
                 const std::string& document = "%PDF-1.4 not really a pdf\n") {
        ProcSpec spec = qvtest::scheduler_job("qvback://127.0.0.1", id, title);
        spec.stdin_data = document;
        return spec;
    }

    std::vector<qvemu::Request> requests_with(uint16_t code) const { return printer_.requests_with(code); }

    std::string work_;
    qvtest::PrinterFixture printer_;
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

// --- the document tools -------------------------------------------------------

// The program `name` in PATH, or "".
std::string in_path(const std::string& name) {
    std::istringstream dirs(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return "";
}

// Processes whose parent is this one and that still run. The test process
// is made a child subreaper, so a tool that outlived the backend shows here.
std::vector<std::string> running_children() {
    std::vector<std::string> left;
    DIR* proc = opendir("/proc");
    if (!proc) return {"cannot list /proc"};
    while (const dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t paren = line.rfind(')');
        if (paren == std::string::npos || paren + 2 > line.size()) continue;
        std::istringstream rest(line.substr(paren + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && state != 'Z') left.push_back(line.substr(0, paren + 1));
    }
    closedir(proc);
    return left;
}

// running_children() once killed ones had a moment to die; reaps them.
std::vector<std::string> children_left() {
    std::vector<std::string> left;
    for (int i = 0; i < 100; ++i) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        left = running_children();
        if (left.empty()) break;
        usleep(20000);
    }
    return left;
}

// A three-page PDF whose pages carry "Page k" and whose title holds
// `forged` lines "Pages: 999999" (none when 0).
bool make_titled_pdf(const std::string& path, int forged) {
    std::string ps = "[ /Title (forged";
    for (int i = 0; i < forged; ++i) ps += "\\nPages: 999999";
    ps += ") /DOCINFO pdfmark\n";
    for (int k = 1; k <= 3; ++k)
        ps += "<< /PageSize [595 842] >> setpagedevice /Helvetica findfont 24 scalefont setfont 72 400 moveto (Page " +
              std::to_string(k) + ") show showpage\n";
    if (!qvtest::write_file(path + ".ps", ps)) return false;
    // (Not pdf_page_count: it reads the first "Pages:" line, a forged one.)
    return qvtest::sh("gs -q -dSAFER -sDEVICE=pdfwrite -o '" + path + "' '" + path + ".ps' >/dev/null") == 0 &&
           qvtest::page_marks(path) == std::vector<int>{1, 2, 3};
}

// Jobs whose document the tools work on: the queue's PPD, so that the
// preparation stages run.
class ToolJob : public Job {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Job::SetUp());
        // Tools the backend leaves behind are reparented to us.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        bin_ = work_ + "/bin";
        ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
        // The stand-ins write where the tools' account may.
        if (auto tools = qvchild::tool_identity()) {
            ASSERT_EQ(chown(work_.c_str(), tools->uid, tools->gid), 0);
        }
    }
    void TearDown() override {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        Job::TearDown();
    }
    // `name` first on the job's PATH, as a script with `body`.
    void stand_in(const std::string& name, const std::string& body) {
        ASSERT_TRUE(qvtest::write_stand_in(bin_, name, body));
    }
    ProcSpec tool_job(const std::string& id, const std::string& options, const std::string& document) {
        ProcSpec spec = job(id, "report.pdf", document);
        spec.argv[5] = options;
        spec.env["PPD"] = qvtest::queue_ppd();
        qvtest::put_first_on_path(spec, bin_);
        return spec;
    }
    // Prints a three-page PDF whose title holds `forged` lines "Pages:
    // 999999" to a printer that finishes the job.
    ProcResult print_pdf(const std::string& id, const std::string& options, int forged) {
        qvemu::Script script;
        script.states = {"FINISHED"};
        start_printer(script);
        const std::string pdf = work_ + "/doc" + id + ".pdf";
        EXPECT_TRUE(make_titled_pdf(pdf, forged));
        return qvtest::run(tool_job(id, options, qvtest::read_file(pdf)));
    }
    // The page marks of the one document the printer got.
    std::vector<int> sent_pages() {
        auto prints = requests_with(qvemu::kCodePrint);
        EXPECT_EQ(prints.size(), 1u);
        if (prints.size() != 1) return {};
        const std::string sent = work_ + "/sent.pdf";
        EXPECT_TRUE(qvtest::write_file(sent, prints[0].doc));
        return qvtest::page_marks(sent);
    }
    std::string bin_;
};

// Who the tools ran as is observed, not assumed: stand-ins first on PATH
// record their user and groups and hand over to the real gs and pdfinfo,
// and the job still prints the pages asked for.
TEST_F(ToolJob, ToolsRunAsTheUnprivilegedAccountAndTheJobStillPrints) {
    const auto tools = qvchild::tool_identity();
    if (!tools) GTEST_SKIP() << "the tools change user only when the backend runs as root";
    const std::string gs = in_path("gs"), pdfinfo = in_path("pdfinfo");
    ASSERT_FALSE(gs.empty() || pdfinfo.empty());
    const std::string record = work_ + "/ids";
    for (const auto& [name, real] : {std::pair<std::string, std::string>{"gs", gs}, {"pdfinfo", pdfinfo}})
        ASSERT_NO_FATAL_FAILURE(
            stand_in(name, "echo \"" + name + " $(id -u) $(id -G)\" >> '" + record + "'\nexec '" + real + "' \"$@\""));
    // Page selection (pdfinfo, gs), resolution (gs), and a paper size the
    // ticket asks pdfinfo about.
    ProcResult r = print_pdf("91", "page-set=odd PageSize=Letter", 0);
    ASSERT_TRUE(r.exited(0)) << r.err;

    const std::string ids = std::to_string(tools->uid) + " " + std::to_string(tools->gid);
    int gs_runs = 0, pdfinfo_runs = 0;
    for (const auto& line : qvtest::split_lines(qvtest::read_file(record))) {
        EXPECT_TRUE(line == "gs " + ids || line == "pdfinfo " + ids) << line << ": not " << tools->name << " alone";
        (line.rfind("gs ", 0) == 0 ? gs_runs : pdfinfo_runs)++;
    }
    EXPECT_GE(gs_runs, 2) << r.err;
    EXPECT_GE(pdfinfo_runs, 2) << "the page count and the ticket's paper\n" << r.err;
    EXPECT_EQ(sent_pages(), (std::vector<int>{1, 3}));
    const auto prints = requests_with(qvemu::kCodePrint);
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_NE(prints[0].json.find("\"PaperSize\":\"a4\""), std::string::npos) << prints[0].json;
    EXPECT_EQ(children_left(), std::vector<std::string>{});
}

// The scheduler starts a backend with its back-channel and side-channel on
// descriptors 3 and 4: no tool sees them, and every tool runs within the
// address-space and file-size limits. Stand-ins in front of the real gs
// and pdfinfo have the probe record what they were given.
TEST_F(ToolJob, ToolsGetStandardDescriptorsAndLimitsOnly) {
    const std::string gs = in_path("gs"), pdfinfo = in_path("pdfinfo");
    ASSERT_FALSE(gs.empty() || pdfinfo.empty());
    const std::string probe = bin_ + "/tool-probe";
    ASSERT_TRUE(qvtest::write_file(probe, qvtest::read_file(QV_TOOL_PROBE_PATH)));
    ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
    const std::string record = work_ + "/probes";
    for (const auto& [name, real] : {std::pair<std::string, std::string>{"gs", gs}, {"pdfinfo", pdfinfo}})
        ASSERT_NO_FATAL_FAILURE(
            stand_in(name, "'" + probe + "' " + name + " >> '" + record + "'\nexec '" + real + "' \"$@\""));
    qvemu::Script script;
    script.states = {"FINISHED"};
    start_printer(script);
    const std::string pdf = work_ + "/doc93.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 3));
    ProcSpec spec = tool_job("93", "page-set=odd", qvtest::read_file(pdf));
    std::vector<std::string> argv = {"bash", "-c", "exec 3<>/dev/null 4<>/dev/null; exec -a \"$1\" \"$0\" \"${@:2}\"",
                                     spec.exe};
    argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
    spec.exe = "/bin/bash";
    spec.argv = argv;
    ProcResult r = qvtest::run(spec);
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(sent_pages(), (std::vector<int>{1, 3}));

    int runs = 0;
    for (const auto& line : qvtest::split_lines(qvtest::read_file(record))) {
        if (line.rfind("args:", 0) == 0) ++runs;
        if (line.rfind("fds:", 0) == 0) {
            EXPECT_EQ(line, "fds: 0 1 2");
        }
        if (line.rfind("as:", 0) == 0) {
            EXPECT_EQ(line, "as: " + std::to_string(qvchild::kAddressSpaceLimit));
        }
        if (line.rfind("fsize:", 0) == 0) {
            EXPECT_EQ(line, "fsize: " + std::to_string(qvchild::kFileSizeLimit));
        }
    }
    // The document check, the page count, cuts and the join, the paper.
    EXPECT_GE(runs, 5) << qvtest::read_file(record);
}

// A title of forged "Pages:" lines, longer than the 1,023 characters the
// page count was once read from: the real count decides.
TEST_F(ToolJob, ForgedPageCountInTheTitleIsNotBelieved) {
    ProcResult r = print_pdf("92", "page-set=odd", 200);
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_TRUE(has_line(r.err, "ALERT: alert  [HNV] 离开getpages函数 1,3,")) << r.err;
    EXPECT_EQ(sent_pages(), (std::vector<int>{1, 3}));
}

// Once the printer reports the task finished, the scheduler is told the
// sheet sides printed: the pages sent, several to a side for n-up (the
// queue's PPD gives the order a print dialog leaves out), times the
// copies. A task that does not finish counts nothing.
TEST_F(ToolJob, FinishedTaskReportsThePrintedSides) {
    const struct {
        const char* name;
        const char* copies;
        const char* options;
        const char* state;
        std::vector<std::string> pages;  // the PAGE: lines, in order
        const char* ticket;              // a fragment of the job ticket
    } cases[] = {
        {"one copy", "1", "", "FINISHED", {"PAGE: 1 1", "PAGE: 2 1", "PAGE: 3 1"}, "\"SpecialMode\":\"none\","},
        {"two copies", "2", "", "FINISHED", {"PAGE: 1 2", "PAGE: 2 2", "PAGE: 3 2"}, "\"Copies\":2,"},
        {"page selection", "1", "page-ranges=2-3", "FINISHED", {"PAGE: 1 1", "PAGE: 2 1"}, "\"Copies\":1,"},
        {"number-up alone", "1", "number-up=2", "FINISHED", {"PAGE: 1 1", "PAGE: 2 1"},
         "\"SpecialMode\":\"multi_shot\",\"NUp\":\"2up\",\"NUpOrder\":\"z\","},
        {"the job's own layout", "3", "number-up=4 number-up-layout=btlr", "FINISHED", {"PAGE: 1 3"},
         "\"NUp\":\"4up\",\"NUpOrder\":\"reverse_n\","},
        {"cancelled at the printer", "1", "", "CANCELED", {}, "\"Copies\":1,"},
    };
    int id = 120;
    for (const auto& c : cases) {
        qvemu::Script script;
        script.states = {"STARTED", c.state};
        start_printer(script);
        const std::string pdf = work_ + "/pages" + std::to_string(id) + ".pdf";
        ASSERT_TRUE(qvtest::make_pdf(pdf, 3));
        ProcSpec spec = tool_job(std::to_string(id++), c.options, qvtest::read_file(pdf));
        spec.argv[4] = c.copies;
        ProcResult r = qvtest::run(spec);
        EXPECT_TRUE(r.exited(std::string(c.state) == "FINISHED" ? 0 : 5)) << c.name << "\n" << r.err;
        EXPECT_EQ(qvtest::lines_with(r.err, "PAGE:"), c.pages) << c.name;
        auto prints = requests_with(qvemu::kCodePrint);
        ASSERT_EQ(prints.size(), 1u) << c.name;
        EXPECT_NE(prints[0].json.find(c.ticket), std::string::npos) << c.name << "\n" << prints[0].json;
        // The existing status lines are all still there, in their order.
        const bool finished = std::string(c.state) == "FINISHED";
        EXPECT_EQ(status_lines(r.err), finished ? concat(kConnected, kCleared) : kConnected) << c.name;
        printer_->stop();
    }
}

// A TIFF job is counted by its image directories: three pages that
// Ghostscript wrote as a real TIFF.
TEST_F(ToolJob, TiffJobReportsItsPages) {
    const std::string pdf = work_ + "/scan.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 3));
    ASSERT_EQ(qvtest::sh("gs -q -dSAFER -sDEVICE=tiffg4 -r72 -o /var/spool/cups/d00130-001 '" + pdf + "' >/dev/null"), 0);
    qvemu::Script script;
    script.states = {"FINISHED"};
    start_printer(script);
    ProcSpec spec = tool_job("130", "", "the filter's copy, read and dropped");
    spec.argv[3] = "scan.tiff";
    spec.argv[4] = "2";
    ProcResult r = qvtest::run(spec);
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(qvtest::lines_with(r.err, "PAGE:"), (std::vector<std::string>{"PAGE: 1 2", "PAGE: 2 2", "PAGE: 3 2"}));
}

// A pdfinfo that finds any document a readable one-page A4 PDF.
const char kReadablePdfinfo[] = "printf 'Pages:          1\\nPage size:      595 x 842 pts (A4)\\nPage rot:       0\\n'";

// A PostScript document that never ends (what "-o raw" hands to the real
// Ghostscript) and a tool that hangs: killed at the deadline, the job
// cancelled with a line that says why, nothing sent, no tool left.
TEST_F(ToolJob, ToolPastItsDeadlineCancelsTheJobBeforeAnythingIsSent) {
    const struct {
        const char* name;
        const char* gs_body;  // a stand-in gs, or nullptr for the real one
        const char* document;
    } cases[] = {
        {"never-ending PostScript", nullptr, "%!PS\n{} loop\n"},
        {"hanging gs", "echo 'hanging gs' >&2\nsleep 60 &\nsleep 60\n", "%PDF-1.4 not really a pdf\n"},
    };
    // pdfinfo vouches for the document, so the stages reach Ghostscript.
    ASSERT_NO_FATAL_FAILURE(stand_in("pdfinfo", kReadablePdfinfo));
    start_printer(qvemu::Script{});
    int id = 93;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.gs_body) {
            ASSERT_NO_FATAL_FAILURE(stand_in("gs", c.gs_body));
        }
        ProcSpec spec = tool_job(std::to_string(id++), "", c.document);
        spec.env["QVBACK_COMMAND_TIMEOUT"] = "2";
        ProcResult r = qvtest::run(spec);
        EXPECT_TRUE(r.exited(5)) << r.err;
        const auto alerts =
            qvtest::lines_with(r.err, "ALERT: alert qvback [HNV] command timed out after 2 s, job cancelled: gs ");
        EXPECT_EQ(alerts.size(), 1u) << r.err;
        // One deadline, not one per stage.
        EXPECT_LT(r.seconds, 15.0);
        EXPECT_EQ(printer_->connections(), 0) << "nothing may reach the printer";
        EXPECT_EQ(children_left(), std::vector<std::string>{});
        EXPECT_FALSE(qvtest::file_exists("/tmp/qvback/" + spec.argv[1])) << "job files left behind";
    }
}

// SIGTERM while a tool works: the backend ends and takes the tool (and what
// the tool started) with it.
TEST_F(ToolJob, SigtermDuringALongToolLeavesNoToolRunning) {
    // The stand-in marks that it runs, where the tools' account may write.
    const std::string running = qvtest::make_shared_temp_dir("marks") + "/gs-running";
    ASSERT_NO_FATAL_FAILURE(stand_in("gs", "sleep 60 &\n" + qvtest::slow_tool(running, 60)));
    ASSERT_NO_FATAL_FAILURE(stand_in("pdfinfo", kReadablePdfinfo));
    start_printer(qvemu::Script{});
    qvtest::Child child;
    ASSERT_TRUE(child.start(tool_job("95", "", "%PDF-1.4 not really a pdf\n")));
    ASSERT_TRUE(qvtest::wait_until([&] { return qvtest::file_exists(running); }, 30)) << child.err_so_far();
    child.signal(SIGTERM);
    ProcResult r = child.wait();
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
    EXPECT_EQ(children_left(), std::vector<std::string>{});
    EXPECT_EQ(printer_->connections(), 0);
    EXPECT_FALSE(qvtest::file_exists("/tmp/qvback/95"));
}

TEST_F(Job, SigtermWhilePollingCancelsThePrinterTask) {
    qvemu::Script script;
    script.states = {"STARTED"};  // for ever
    start_printer(script);
    qvtest::Child child;
    ASSERT_TRUE(child.start(job("80")));
    // The first poll has come: the job is following its task.
    ASSERT_TRUE(printer_->core().wait_for_requests(qvemu::kCodeTaskState, 1, std::chrono::seconds(30)))
        << child.err_so_far();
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
    // The print request is in; its answer, the task id, is still held back.
    ASSERT_TRUE(printer_->core().wait_for_requests(qvemu::kCodePrint, 1, std::chrono::seconds(30)))
        << child.err_so_far();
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
    // The backend has taken the first bytes: it is spooling.
    ASSERT_TRUE(qvtest::wait_until([&] { return qvtest::pipe_unread(w) == 0; }, 10)) << child.err_so_far();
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
    // The scheduler's environment for job 4, around a pipeline of both
    // programs.
    ProcSpec spec = qvtest::scheduler_job("qvback://127.0.0.1", "4", "scan.tif");
    spec.exe = "/bin/bash";
    spec.argv = {"bash", "-c",
                 "\"$0\" 4 alice scan.tif 1 '' < \"$2\" | \"$1\" 4 alice scan.tif 1 ''; "
                 "echo \"filter=${PIPESTATUS[0]} backend=${PIPESTATUS[1]}\"",
                 PSTOQVP_PATH, QVBACK_PATH, work_ + "/document"};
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
         "ALERT: alert qvback [HNV] the document cannot be printed: it needs a password"},
        {"password, no page range", locked, "QVSF=50",
         "ALERT: alert qvback [HNV] the document cannot be printed: it needs a password"},
        {"neither PDF nor PostScript", std::string("GIF89a") + std::string(2000, '\x7f'), "QVSF=50",
         "ALERT: alert qvback [HNV] the document cannot be printed: it is not a printable document"},
        {"a page past the end", open, "page-ranges=5",
         "ALERT: alert  [set_page_ranges]] no page of the selection exists in the document, job cancelled: 5"},
        {"page zero", open, "page-ranges=0",
         "ALERT: alert  [set_page_ranges]] no page of the selection exists in the document, job cancelled: 0"},
        {"no number", open, "page-ranges=abc",
         "ALERT: alert  [set_page_ranges]] no page of the selection exists in the document, job cancelled: abc"},
        {"a backward range, last page first", open, "page-ranges=3-1 outputorder=reverse",
         "ALERT: alert  [set_page_ranges]] no page of the selection exists in the document, job cancelled: 3-1"},
        {"a selection of more Ghostscript runs than allowed", open, "page-ranges=" + many_ones,
         "ALERT: alert qvback [HNV] the page selection would need 10001 Ghostscript runs, more than 10000"},
    };
    start_printer(qvemu::Script{});
    int id = 95;
    for (const auto& row : rows) {
        ProcSpec spec = job(std::to_string(id++), "report.pdf", row.document);
        spec.argv[5] = row.options;
        spec.env["PPD"] = qvtest::queue_ppd();
        ProcResult r = qvtest::run(spec);
        EXPECT_TRUE(r.exited(5)) << row.name << "\n" << r.err;
        EXPECT_NE(r.err.find(row.cause), std::string::npos) << row.name << "\n" << r.err;
        EXPECT_NE(r.err.find("ALERT: alert qvback [HNV] job cancelled, nothing was sent: "), std::string::npos)
            << row.name << "\n" << r.err;
    }
    EXPECT_TRUE(requests_with(qvemu::kCodePrint).empty());
    EXPECT_EQ(printer_->connections(), 0);
}

// "format" is a job option: a TIFF sent as such goes out as it is, with a
// TIFF ticket, whatever the queue's stages would do to a PDF.
TEST_F(Job, TiffSentWithTheFormatOptionPrints) {
    std::string tiff = "II*";
    tiff += std::string(1, '\0');
    for (int i = 0; i < 5000; ++i) tiff += static_cast<char>(i * 7);
    start_printer(qvemu::Script{});
    ProcSpec spec = job("96", "scan", tiff);
    spec.argv[5] = "format=tif Resolution=None Duplex=DuplexNoTumble";
    spec.env["PPD"] = std::string(QV_SOURCE_DIR) + "/ppd/qvback.ppd";
    ProcResult r = qvtest::run(spec);
    EXPECT_TRUE(r.exited(0)) << r.err;
    auto prints = requests_with(qvemu::kCodePrint);
    ASSERT_EQ(prints.size(), 1u) << r.err;
    EXPECT_EQ(prints[0].doc, tiff);
    EXPECT_NE(prints[0].json.find("\"FileFormate\":\"tif\""), std::string::npos) << prints[0].json;
    EXPECT_EQ(r.err.find("reserved option ignored: format"), std::string::npos) << r.err;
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
