// How the printer application carries jobs through bursts, restarts and
// printer conditions: the real qv-printer-app server, jobs sent with
// ipptool, the fake printer on real TCP, all inside private namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "fixtures.h"
#include "namespaces.h"
#include "output.h"
#include "printer_core.h"
#include "printer_fixture.h"
#include "process.h"
#include "tcp_printer.h"

namespace {

using qvtest::ProcResult;
using qvtest::ProcSpec;

constexpr int kPort = 18632;
const std::string kPrinterUri = "ipp://localhost:18632/ipp/print/qv";
// The same printer through the server's local socket, where root
// administers without a login (over TCP, setting defaults needs one).
const std::string kAdminPrinterUri = "ipp://%2Frun%2Fqv-printer-app.sock/ipp/print/qv";

using namespace qvapptest;

const char* const kOperationHead =
    "\tGROUP operation-attributes-tag\n"
    "\tATTR charset attributes-charset utf-8\n"
    "\tATTR language attributes-natural-language en\n"
    "\tATTR uri printer-uri $uri\n"
    "\tATTR name requesting-user-name $user\n";

class AppJobs : public AppServerTest {
protected:
    AppJobs() : AppServerTest(kPort, 500, "appjobs") {}

    void SetUp() override {
        AppServerTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        write_test_files();
    }

    // Its state with its page count, from this test's own file.
    std::string job_state_test() const override { return work_ + "/job.test"; }

    // ipptool files of this test's own: a job's state with its page count,
    // Print-Job with one extra job attribute, Set-Printer-Attributes with
    // one printer attribute.
    void write_test_files() {
        ASSERT_TRUE(qvtest::write_file(work_ + "/job.test",
                                       std::string("{\n\tNAME \"Get-Job-Attributes\"\n\tOPERATION Get-Job-Attributes\n") +
                                           kOperationHead +
                                           "\tATTR integer job-id $job_id\n\tSTATUS successful-ok\n"
                                           "\tDISPLAY job-state\n\tDISPLAY job-state-message\n"
                                           "\tDISPLAY job-state-reasons\n\tDISPLAY job-impressions-completed\n}\n"));
        ASSERT_TRUE(qvtest::write_file(work_ + "/cancel.test",
                                       std::string("{\n\tNAME \"Cancel-Job\"\n\tOPERATION Cancel-Job\n") +
                                           kOperationHead +
                                           "\tATTR integer job-id $job_id\n\tSTATUS successful-ok\n}\n"));
    }

    std::string print_test(const std::string& tag, const std::string& name, const std::string& value) {
        const std::string path = work_ + "/print-" + name + "-" + value + ".test";
        std::string text = std::string("{\n\tNAME \"Print-Job\"\n\tOPERATION Print-Job\n") + kOperationHead +
                           "\tATTR mimeMediaType document-format $filetype\n";
        if (!name.empty()) text += "\tGROUP job-attributes-tag\n\tATTR " + tag + " " + name + " " + value + "\n";
        text += "\tFILE $filename\n\tSTATUS successful-ok\n\tEXPECT job-id\n\tDISPLAY job-id\n}\n";
        EXPECT_TRUE(qvtest::write_file(path, text));
        return path;
    }

    bool cancel(int job_id) {
        return ipptool({"-t", "-d", "job_id=" + std::to_string(job_id), kPrinterUri, work_ + "/cancel.test"})
            .exited(0);
    }

    bool make_jpeg(const std::string& path, int offset) {
        const std::string box = std::to_string(20 + offset * 40) + " 20 200 150 rectfill";
        return qvtest::sh("gs -q -sDEVICE=jpeg -r72 -g600x400 -o " + path + " -c '0 0 1 setrgbcolor " + box +
                          " showpage' >/dev/null 2>&1") == 0;
    }
};

// Ten jobs sent at once to a freshly started server (five 100-page PDFs and
// five images), three times: each document reaches the printer once, no job
// is aborted, the server lives.
TEST_F(AppJobs, TenJobsAtOnceOnAFreshServerEachReachThePrinterOnce) {
    std::vector<std::string> pdfs, jpegs;
    for (int i = 0; i < 5; ++i) {
        pdfs.push_back(work_ + "/doc" + std::to_string(i) + ".pdf");
        ASSERT_TRUE(qvtest::make_pdf(pdfs.back(), 100 + i));
        jpegs.push_back(work_ + "/photo" + std::to_string(i) + ".jpg");
        ASSERT_TRUE(make_jpeg(jpegs.back(), i));
    }
    const std::string base = work_;
    for (int round = 1; round <= 3; ++round) {
        // A fresh server: its own state and spool.
        work_ = base + "/round" + std::to_string(round);
        ASSERT_EQ(qvtest::sh("mkdir -p " + work_), 0);
        write_test_files();
        qvemu::Script script;
        script.states = {"QUEUED", "FINISHED"};
        start_printer(script);
        start_server();
        add_printer();

        const double started = qvtest::now_s();
        std::mutex mu;
        std::vector<int> ids;
        std::vector<std::thread> senders;
        for (int i = 0; i < 10; ++i) {
            senders.emplace_back([&, i] {
                const bool pdf = i % 2 == 0;
                const int id = pdf ? submit(pdfs[i / 2]) : submit(jpegs[i / 2]);
                std::lock_guard<std::mutex> lock(mu);
                ids.push_back(id);
            });
        }
        for (auto& t : senders) t.join();
        ASSERT_EQ(ids.size(), 10u);
        std::map<std::string, int> ends;
        for (int id : ids) {
            ASSERT_GT(id, 0);
            std::string last;
            wait_job(id, 240, &last, [](const std::string& out) {
                const std::string state = displayed(out, "job-state");
                return state == "completed" || state == "aborted" || state == "canceled";
            });
            ++ends[displayed(last, "job-state")];
            EXPECT_EQ(displayed(last, "job-state"), "completed") << "job " << id << "\n" << last << log();
        }
        const double seconds = qvtest::now_s() - started;
        EXPECT_TRUE(server_->running()) << server_->err_so_far();

        auto prints = requests_with(qvemu::kCodePrint);
        std::multiset<size_t> pdf_pages;
        std::set<std::string> tiffs;
        size_t tiff_count = 0;
        for (const auto& request : prints) {
            if (ticket_field(request.json, "FileFormate") == "pdf") {
                const std::string got = work_ + "/got.pdf";
                qvtest::write_file(got, request.doc);
                pdf_pages.insert(qvtest::page_marks(got).size());
            } else {
                ++tiff_count;
                tiffs.insert(request.doc_sha256);
            }
        }
        EXPECT_EQ(prints.size(), 10u);
        EXPECT_EQ(pdf_pages, (std::multiset<size_t>{100, 101, 102, 103, 104})) << "each PDF once";
        EXPECT_EQ(tiff_count, 5u);
        EXPECT_EQ(tiffs.size(), 5u) << "each image once";
        const size_t duplicates = qvtest::lines_with(log(), "not printed again").size();
        std::printf("burst round %d: %zu print requests for 10 jobs, %d completed, %d aborted, %zu second "
                    "threads stopped, %.1f s, server %s\n",
                    round, prints.size(), ends["completed"], ends["aborted"], duplicates, seconds,
                    server_->running() ? "alive" : "dead");
        stop_server();
        printer_->stop();
        ProcSpec find;
        find.exe = "/usr/bin/find";
        find.argv = {"find", work_ + "/spool", "-mindepth", "1"};
        EXPECT_EQ(qvtest::run(find).out, "") << "left in the spool directory";
    }
    server_started_ = false;
}

// SIGTERM while a job waits for an offline printer and while the printer
// prints one: the server stops within 10 s, and after the restart with the
// printer online each job is printed once, without being sent again.
TEST_F(AppJobs, StopWhileWaitingOrPrintingThenRestartPrintsEachJobOnce) {
    const std::string one = work_ + "/one.pdf", two = work_ + "/two.pdf";
    ASSERT_TRUE(qvtest::make_pdf(one, 1));
    ASSERT_TRUE(qvtest::make_pdf(two, 2));
    const std::string base = work_;
    for (const bool printing : {false, true}) {
        const char* name = printing ? "printing" : "waiting for an offline printer";
        work_ = base + (printing ? "/printing" : "/offline");
        ASSERT_EQ(qvtest::sh("mkdir -p " + work_), 0);
        write_test_files();
        qvemu::Script script;
        // Long enough a task to be stopped in the middle of it.
        script.states = {"STARTED", "STARTED", "STARTED", "STARTED", "STARTED", "QUEUED", "FINISHED"};
        if (printing) start_printer(script);
        start_server();
        add_printer();
        const int first = submit(one);
        const int second = submit(two);
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
        std::string last;
        if (printing) {
            const double end = qvtest::now_s() + 60;
            while (requests_with(qvemu::kCodeTaskState).size() < 2 && qvtest::now_s() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_GE(requests_with(qvemu::kCodeTaskState).size(), 2u) << name << log();
        } else {
            ASSERT_TRUE(wait_job(first, 60, &last, [](const std::string& out) {
                return displayed(out, "job-state-message") == "Waiting for the printer to come online.";
            })) << name << "\n" << last;
        }
        const double stop_seconds = stop_server();
        EXPECT_LT(stop_seconds, 10.0) << name;
        // Nothing left for the next server's sub-commands to stumble on.
        EXPECT_NE(access("/run/qv-printer-app.sock", F_OK), 0) << name;

        if (!printing) start_printer(script);
        const double restarted = qvtest::now_s();
        start_server();
        EXPECT_TRUE(wait_job_state(first, "completed", 90, &last)) << name << "\n" << last << log();
        const double first_printed = qvtest::now_s() - restarted;
        EXPECT_TRUE(wait_job_state(second, "completed", 90, &last)) << name << "\n" << last;

        auto prints = requests_with(qvemu::kCodePrint);
        ASSERT_EQ(prints.size(), 2u) << name << ": each job sent once";
        std::vector<size_t> pages;
        for (const auto& request : prints) {
            qvtest::write_file(work_ + "/got.pdf", request.doc);
            pages.push_back(qvtest::page_marks(work_ + "/got.pdf").size());
        }
        EXPECT_EQ(pages, (std::vector<size_t>{1, 2})) << name << ": in the order they came";
        EXPECT_TRUE(requests_with(qvemu::kCodeCancel).empty()) << name;
        std::printf("%s: stopped %.1f s after SIGTERM; the interrupted job printed %.1f s after the restart\n",
                    name, stop_seconds, first_printed);
        stop_server();
        printer_->stop();
    }
}

// Jobs restored after a restart can be cancelled: the one that waits for
// its printer and the one queued behind it.
TEST_F(AppJobs, JobsRestoredAfterARestartCanBeCancelled) {
    const std::string one = work_ + "/one.pdf";
    ASSERT_TRUE(qvtest::make_pdf(one, 1));
    start_server();
    add_printer();
    const int first = submit(one);
    const int second = submit(one);
    std::string last;
    ASSERT_TRUE(wait_job(first, 60, &last, [](const std::string& out) {
        return displayed(out, "job-state-message") == "Waiting for the printer to come online.";
    })) << last;
    EXPECT_LT(stop_server(), 10.0);
    start_server();
    for (int job : {first, second}) {
        // Restored as held, started one at a time.
        ASSERT_TRUE(wait_job(job, 30, &last, [](const std::string& out) {
            const std::string state = displayed(out, "job-state");
            return state == "pending-held" || state == "processing" || state == "pending";
        })) << last;
    }
    ASSERT_TRUE(wait_job_state(first, "processing", 30, &last)) << last << log();
    EXPECT_TRUE(cancel(second));
    EXPECT_TRUE(cancel(first));
    EXPECT_TRUE(wait_job_state(first, "canceled", 15, &last)) << last;
    EXPECT_TRUE(wait_job_state(second, "canceled", 15, &last)) << last;
    EXPECT_EQ(displayed(last, "job-impressions-completed"), "0");
}

struct Condition {
    const char* name;
    const char* cause;
    const char* reason;
};

// A condition the user can fix stops the job instead of ending it; once the
// printer is fixed the job is sent again and the reason goes.
TEST_F(AppJobs, PrinterConditionsStopTheJobUntilThePrinterIsFixed) {
    start_server();
    add_printer();
    const std::string pdf = work_ + "/one.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 1));
    const Condition conditions[] = {
        {"jam", "Paper jam in tray 1", "media-jam"},
        {"cover open", "Cover open", "cover-open"},
        {"paper out", "Out of paper", "media-empty"},
    };
    for (const auto& c : conditions) {
        qvemu::Script script;
        script.condition = c.cause;
        start_printer(script);
        const int job = submit(pdf);
        ASSERT_GT(job, 0);
        std::string last;
        ASSERT_TRUE(wait_job(job, 60, &last, [](const std::string& out) {
            return displayed(out, "job-state-reasons").find("printer-stopped") != std::string::npos;
        })) << c.name << "\n" << last << log();
        EXPECT_EQ(displayed(last, "job-state"), "processing") << c.name;
        EXPECT_NE(displayed(last, "job-state-message").find(c.cause), std::string::npos) << c.name << "\n" << last;
        // Replaced, not piled onto the previous row's condition.
        EXPECT_EQ(printer_state_reasons(), c.reason) << c.name;
        const double shown = qvtest::now_s();

        printer_->set_condition(std::nullopt);
        EXPECT_TRUE(wait_job_state(job, "completed", 40, &last)) << c.name << "\n" << last << log();
        const double waited = qvtest::now_s() - shown;
        EXPECT_EQ(printer_state_reasons(), "none") << c.name;
        EXPECT_EQ(requests_with(qvemu::kCodePrint).size(), 2u) << c.name << ": sent once more";
        // Asked once, about 10 s after the task failed, not more often.
        EXPECT_EQ(requests_with(qvemu::kCodeMachineState).size(), 1u) << c.name;
        EXPECT_GT(waited, 5.0) << c.name;
        std::printf("%s: printed %.1f s after the fix was possible\n", c.name, waited);
        printer_->stop();
    }
}

// job-impressions-completed counts the pages the printer took.
TEST_F(AppJobs, ImpressionsCompletedArePagesSent) {
    start_server();
    add_printer();
    const std::string pdf = work_ + "/five.pdf", jpeg = work_ + "/photo.jpg";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 5));
    ASSERT_TRUE(make_jpeg(jpeg, 0));

    // Cancelled while the printer is offline: nothing was sent.
    const int cancelled = submit(pdf);
    std::string last;
    ASSERT_TRUE(wait_job_state(cancelled, "processing", 30, &last)) << last;
    ASSERT_TRUE(cancel(cancelled));
    ASSERT_TRUE(wait_job_state(cancelled, "canceled", 15, &last)) << last;
    EXPECT_EQ(displayed(last, "job-impressions-completed"), "0") << last;

    start_printer({});
    const std::pair<std::string, const char*> printed[] = {{pdf, "5"}, {jpeg, "1"}};
    for (const auto& [file, pages] : printed) {
        const int job = submit(file, print_test("resolution", "printer-resolution", "300dpi"));
        ASSERT_TRUE(wait_job_state(job, "completed", 90, &last)) << file << "\n" << last;
        EXPECT_EQ(displayed(last, "job-impressions-completed"), pages) << file << "\n" << last;
    }
}

struct DefaultCase {
    const char* attribute;  // printer attribute set
    const char* tag;
    const char* value;
    const char* ticket_key;
    const char* ticket_value;
};

// A default set with Set-Printer-Attributes (by root, on the local socket)
// reaches the ticket of a job that does not name the attribute; a job's own
// value wins over it.
TEST_F(AppJobs, PrinterDefaultsReachTheTicket) {
    start_printer({});
    start_server();
    add_printer();
    const std::string pdf = work_ + "/two.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 2));
    const DefaultCase cases[] = {
        {"number-up-default", "integer", "2", "NUp", "2up"},
        {"media-default", "keyword", "iso_a5_148x210mm", "PaperSize", "a5"},
        {"print-color-mode-default", "keyword", "monochrome", "ColorMode", "monochrome"},
        {"media-col-default", "collection",
         "{ MEMBER keyword media-source tray-2 MEMBER collection media-size { MEMBER integer x-dimension 14800 "
         "MEMBER integer y-dimension 21000 } }",
         "InputTray", "tray2"},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        const std::string set = work_ + "/set-" + c.attribute + ".test";
        ASSERT_TRUE(qvtest::write_file(set, std::string("{\n\tNAME \"Set-Printer-Attributes\"\n"
                                                        "\tOPERATION Set-Printer-Attributes\n") +
                                                kOperationHead + "\tGROUP printer-attributes-tag\n\tATTR " + c.tag +
                                                " " + c.attribute + " " + c.value +
                                                "\n\tSTATUS successful-ok\n}\n"));
        ProcResult r = ipptool({"-tv", kAdminPrinterUri, set});
        ASSERT_TRUE(r.exited(0)) << c.attribute << "\n" << r.out << r.err;
        const int job = submit(pdf);
        std::string last;
        ASSERT_TRUE(wait_job_state(job, "completed", 60, &last)) << c.attribute << "\n" << last;
        auto prints = requests_with(qvemu::kCodePrint);
        ASSERT_EQ(prints.size(), ++sent);
        EXPECT_EQ(ticket_field(prints.back().json, c.ticket_key), c.ticket_value)
            << c.attribute << ": " << prints.back().json;
    }
    // The resolution default reaches the preparation of a PDF (its 300 dpi
    // class). Raster images are rendered by PAPPL, at the resolution it
    // derives from print-quality.
    auto set_printer = [&](const std::string& line) {
        const std::string set = work_ + "/set-more.test";
        ASSERT_TRUE(qvtest::write_file(set, std::string("{\n\tNAME \"Set-Printer-Attributes\"\n"
                                                        "\tOPERATION Set-Printer-Attributes\n") +
                                                kOperationHead + "\tGROUP printer-attributes-tag\n\tATTR " + line +
                                                "\n\tSTATUS successful-ok\n}\n"));
        ProcResult r = ipptool({"-tv", kAdminPrinterUri, set});
        ASSERT_TRUE(r.exited(0)) << line << "\n" << r.out;
    };
    set_printer("resolution printer-resolution-default 300dpi");
    {
        const int plain = submit(pdf);
        std::string last;
        ASSERT_TRUE(wait_job_state(plain, "completed", 60, &last)) << last;
        auto prints = requests_with(qvemu::kCodePrint);
        ASSERT_EQ(prints.size(), ++sent);
        // Ghostscript names its settings in the file it writes.
        EXPECT_NE(prints.back().doc.find("PDFSETTINGS=/prepress"), std::string::npos) << "300 dpi class";
        EXPECT_EQ(prints.front().doc.find("PDFSETTINGS=/prepress"), std::string::npos);
        EXPECT_NE(prints.front().doc.find("PDFSETTINGS=/printer"), std::string::npos) << "600 dpi class";
    }

    // The job's own colour mode overrides the default.
    const int job = submit(pdf, print_test("keyword", "print-color-mode", "color"));
    std::string last;
    ASSERT_TRUE(wait_job_state(job, "completed", 60, &last)) << last;
    auto prints = requests_with(qvemu::kCodePrint);
    ASSERT_EQ(prints.size(), sent + 1);
    EXPECT_EQ(ticket_field(prints.back().json, "ColorMode"), "auto") << prints.back().json;
    EXPECT_EQ(ticket_field(prints.back().json, "NUp"), "2up") << "the other defaults still apply";
}

}  // namespace

