// The printer application as clients meet it: the real qv-printer-app
// server on a private port, a printer added with its own command line, jobs
// sent with CUPS's ipptool and its stock test files, the fake printer at the
// other end of real TCP. Everything runs in a private network namespace with
// private /tmp and /run (the server's domain socket lives there).
#include <arpa/inet.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <memory>
#include <regex>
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

// Directory of the ipptool test files that CUPS installs; the stock tests below are read from here
// rather than from this project's own test directory.
const std::string kIpptoolDir = "/usr/share/cups/ipptool";
// Port the server listens on, passed to the fixture; it must agree with the port written into
// kPrinterUri and with the web interface address the browser test builds.
constexpr int kPort = 18631;
// IPP address of the printer named "qv" that add_printer creates; every ipptool run aims at it, so
// changing the printer name or the port means changing this too.
const std::string kPrinterUri = "ipp://localhost:18631/ipp/print/qv";

using namespace qvapptest;

// One page as libtiff reports it. Fields start at zero, so a tag the file lacks leaves zero behind
// instead of garbage.
struct TiffPage {
    uint32_t width = 0, height = 0;
    float x_dpi = 0;
    uint16_t samples = 0;
};

// Writes the received bytes to a fixed file in dir, so each call overwrites the last one, then
// reads every directory of the TIFF and returns one entry per page in file order. If libtiff
// cannot open the file, the result is empty and the caller's page-count assertion catches it.
std::vector<TiffPage> tiff_pages(const std::string& bytes, const std::string& dir) {
    const std::string path = dir + "/received.tif";
    qvtest::write_file(path, bytes);
    std::vector<TiffPage> pages;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return pages;
    // A do/while reads the first directory before TIFFReadDirectory is asked for more, so a
    // single-page file yields exactly one entry.
    do {
        TiffPage page;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &page.width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &page.height);
        TIFFGetField(t, TIFFTAG_XRESOLUTION, &page.x_dpi);
        TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &page.samples);
        pages.push_back(page);
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return pages;
}

class App : public AppServerTest {
protected:
    // The port, the number and the label are passed to AppServerTest as they stand; work_, server_
    // and printer_ used below come from that fixture.
    App() : AppServerTest(kPort, 280, "app") {}
};

TEST_F(App, CommandLineListsBothDriversAndTheAddedPrinter) {
    start_printer({});
    start_server();
    // The drivers listing must name both back-ends with their quoted descriptions.
    ProcResult drivers = app({"drivers"});
    ASSERT_TRUE(drivers.exited(0)) << drivers.err;
    EXPECT_NE(drivers.out.find("qvback \"Quorvanta Laser Printer\""), std::string::npos) << drivers.out;
    EXPECT_NE(drivers.out.find("jnback \"JN Laser Printer\""), std::string::npos) << drivers.out;

    // Although this add gives the jnback URI and driver, the printer list still shows "qv", the
    // name add_printer gives every printer it adds.
    add_printer("jnback://127.0.0.1", "jnback");
    ProcResult printers = app({"printers"});
    ASSERT_TRUE(printers.exited(0)) << printers.err;
    EXPECT_EQ(printers.out, "qv\n");

    // A URI the transports cannot reach is refused, not stored.
    ProcResult bad = app({"add", "-d", "bad", "-v", "qvback://printer.example/", "-m", "qvback"});
    EXPECT_FALSE(bad.exited(0)) << bad.out;
    EXPECT_EQ(app({"printers"}).out, "qv\n");

    // The printer survives a restart through the state file; "shutdown"
    // ends the server promptly.
    const double asked = qvtest::now_s();
    ProcResult down = app({"shutdown"}, 30);
    EXPECT_TRUE(down.exited(0)) << down.err;
    ProcResult ended = server_->wait();
    EXPECT_TRUE(ended.exited(0)) << ended.err;
    // The five seconds cover the command, the server's exit and the wait in between, so a server
    // that lingered on open connections or timers would fail here.
    EXPECT_LT(qvtest::now_s() - asked, 5.0);
    // A fresh server reads the state file the first one wrote; the printer showing up again is the
    // only proof that it was saved.
    start_server();
    EXPECT_EQ(app({"printers"}).out, "qv\n");
}

TEST_F(App, StockGetPrinterAttributesAndPrintJobAndWaitWithAPdf) {
    qvemu::Script script;
    // Three scripted task states, one per poll, which is why exactly three task-state requests are
    // expected once the job completes.
    script.states = {"STARTED", "QUEUED", "FINISHED"};
    start_printer(script);
    start_server();
    add_printer();

    ProcResult gpa = ipptool({"-t", kPrinterUri, kIpptoolDir + "/get-printer-attributes.test"});
    EXPECT_TRUE(gpa.exited(0)) << gpa.out << gpa.err;

    const std::string pdf = work_ + "/three.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 3));
    ProcResult r = ipptool({"-tv", "-f", pdf, kPrinterUri, kIpptoolDir + "/print-job-and-wait.test"});
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(displayed(r.out, "job-state"), "completed") << r.out;

    // requests_with returns the emulator's recorded requests of one code; the job must have sent
    // exactly one print request.
    auto prints = requests_with(qvemu::kCodePrint);
    ASSERT_EQ(prints.size(), 1u);
    const std::string& ticket = prints[0].json;
    EXPECT_EQ(ticket_field(ticket, "Copies"), "1") << ticket;
    EXPECT_EQ(ticket_field(ticket, "ColorMode"), "auto") << ticket;
    EXPECT_EQ(ticket_field(ticket, "PaperSize"), "a4") << ticket;
    EXPECT_EQ(ticket_field(ticket, "DuplexMode"), "simple") << ticket;
    // "FileFormate" is the key as the ticket spells it; ticket_field looks keys up by exact name.
    EXPECT_EQ(ticket_field(ticket, "FileFormate"), "pdf") << ticket;
    EXPECT_EQ(ticket_field(ticket, "SpecialMode"), "none") << ticket;
    // The prepared document: the default resolution class re-distils it,
    // as the backend does with its PPD's 600dpi default.
    const std::string got = work_ + "/got.pdf";
    qvtest::write_file(got, prints[0].doc);
    // Page marks 1 to 3 prove every page survived in order, while the inequality on the next line
    // proves the document was rewritten rather than passed through.
    EXPECT_EQ(qvtest::page_marks(got), (std::vector<int>{1, 2, 3}));
    EXPECT_NE(prints[0].doc, qvtest::read_file(pdf));
    // head_ok and trailer_ok are the emulator's verdict on the framing around the document.
    EXPECT_TRUE(prints[0].head_ok && prints[0].trailer_ok);
    EXPECT_EQ(requests_with(qvemu::kCodeTaskState).size(), 3u);
    EXPECT_TRUE(requests_with(qvemu::kCodeCancel).empty());
}

TEST_F(App, JobAttributesReachTheTicketAndThePreparedDocument) {
    start_printer({});
    start_server();
    add_printer();
    const std::string pdf = work_ + "/four.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 4));
    // print-with-options.test lives in this project's test directory and sets the job attributes
    // whose ticket values are listed below.
    ProcResult r = ipptool({"-tv", "-f", pdf, kPrinterUri, std::string(QV_APP_TEST_DIR) + "/print-with-options.test"});
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(displayed(r.out, "job-state"), "completed") << r.out;

    auto prints = requests_with(qvemu::kCodePrint);
    ASSERT_EQ(prints.size(), 1u);
    const std::string& ticket = prints[0].json;
    // Each pair is a ticket key and the value the job's attributes must turn into; a key the
    // ticket lacks makes ticket_field return an empty string, which fails here.
    const std::pair<const char*, const char*> expected[] = {
        {"Copies", "2"},          {"ColorMode", "monochrome"}, {"PaperSize", "a5"},
        {"DuplexMode", "double"}, {"DuplexDir", "book"},       {"Collate", "sort"},
        {"SpecialMode", "multi_shot"}, {"NUp", "2up"},         {"NUpOrder", "reverse_n"},
        {"FileFormate", "pdf"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(ticket_field(ticket, key), value) << key << ": " << ticket;
    const std::string got = work_ + "/got.pdf";
    qvtest::write_file(got, prints[0].doc);
    // Only pages 2 and 3 of the four-page document remain, so page-ranges is applied to the
    // prepared document and not left to the printer.
    EXPECT_EQ(qvtest::page_marks(got), (std::vector<int>{2, 3})) << "page-ranges 2-3";
}

TEST_F(App, JpegIsRasterisedAndSentAsTiffPagesOfTheMediaSize) {
    start_printer({});
    start_server();
    add_printer();
    const std::string jpeg = work_ + "/photo.jpg";
    // Ghostscript draws a 600x400 JPEG at 72 dpi with a red rectangle in one corner, a colour
    // source for the rasteriser.
    ASSERT_EQ(qvtest::sh("gs -q -sDEVICE=jpeg -r72 -g600x400 -o " + jpeg +
                         " -c '1 0 0 setrgbcolor 0 0 300 200 rectfill showpage' >/dev/null 2>&1"),
              0);
    ProcResult r = ipptool({"-tv", "-f", jpeg, kPrinterUri, kIpptoolDir + "/print-job-and-wait.test"});
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(displayed(r.out, "job-state"), "completed") << r.out;

    auto prints = requests_with(qvemu::kCodePrint);
    ASSERT_EQ(prints.size(), 1u);
    // A JPEG is sent as "tif", and its ticket must have no FitToPage key at all.
    EXPECT_EQ(ticket_field(prints[0].json, "FileFormate"), "tif") << prints[0].json;
    EXPECT_EQ(ticket_field(prints[0].json, "FitToPage"), "") << "a TIFF ticket has no FitToPage";
    auto pages = tiff_pages(prints[0].doc, work_);
    ASSERT_EQ(pages.size(), 1u);
    // A4 at 600 dpi, colour.
    EXPECT_EQ(pages[0].width, 4960u);
    EXPECT_EQ(pages[0].height, 7015u);
    EXPECT_EQ(pages[0].x_dpi, 600.0f);
    // Three samples per pixel is colour; the grey pages later have one.
    EXPECT_EQ(pages[0].samples, 3);

    // PAPPL renders each copy of an image as a page of its own: the ticket
    // then asks for one copy of the two pages. Sent with the command line
    // (its "-n" does not reach the server in PAPPL 1.3; "-o copies=" does).
    ProcResult submit = app({"submit", "-d", "qv", "-o", "copies=2 print-color-mode=monochrome", jpeg});
    ASSERT_TRUE(submit.exited(0)) << submit.out << submit.err;
    // Sixty seconds bound the wait; if they run out, the count asserted next fails instead of the
    // test hanging.
    const double end = qvtest::now_s() + 60;
    // Until the second task was polled to its end.
    while (requests_with(qvemu::kCodeTaskState).size() < 2 && qvtest::now_s() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    prints = requests_with(qvemu::kCodePrint);
    ASSERT_EQ(prints.size(), 2u);
    // Two copies of the image arrive as two pages under one ticket with Copies 1, so the printer
    // must not multiply them again.
    EXPECT_EQ(ticket_field(prints[1].json, "Copies"), "1") << prints[1].json;
    EXPECT_EQ(ticket_field(prints[1].json, "ColorMode"), "monochrome") << prints[1].json;
    pages = tiff_pages(prints[1].doc, work_);
    ASSERT_EQ(pages.size(), 2u);
    for (const auto& page : pages) EXPECT_EQ(page.samples, 1) << "grey";
}

TEST_F(App, CancelJobWhilePrintingSendsOneCancelToThePrinter) {
    qvemu::Script script;
    // With only STARTED scripted, every poll sees the task still printing, so nothing but the
    // cancel can end the job.
    script.states = {"STARTED"};  // prints for ever
    start_printer(script);
    start_server();
    add_printer();
    const std::string pdf = work_ + "/one.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 1));
    const int job = submit(pdf);
    ASSERT_GT(job, 0);
    const double end = qvtest::now_s() + 60;
    // At least two task-state polls mean the task exists at the printer and is being followed, so
    // the cancel below meets a job that is printing, not one still being prepared.
    while (requests_with(qvemu::kCodeTaskState).size() < 2 && qvtest::now_s() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(requests_with(qvemu::kCodeTaskState).size(), 2u) << log();

    // cancel-job.test gets the job id through ipptool's -d variable.
    ProcResult c = ipptool({"-t", "-d", "job_id=" + std::to_string(job), kPrinterUri,
                            std::string(QV_APP_TEST_DIR) + "/cancel-job.test"});
    ASSERT_TRUE(c.exited(0)) << c.out;
    std::string last;
    EXPECT_TRUE(wait_job_state(job, "canceled", 10, &last)) << last;
    // Time for a second cancel, or another poll, to show up if one came.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto cancels = requests_with(qvemu::kCodeCancel);
    ASSERT_EQ(cancels.size(), 1u);
    // The cancel carries the printer's task id as a JSON string; "15" is the id this test expects
    // the emulator to have given the task.
    EXPECT_EQ(cancels[0].json, "{\"TaskId\":\"15\"}");
    // The last recorded request being the cancel proves polling stopped once the job was
    // cancelled.
    EXPECT_EQ(printer_->core().requests().back().code, qvemu::kCodeCancel) << "no poll after the cancel";
    EXPECT_NE(displayed(last, "job-state-message").find("Cancelled at the printer"), std::string::npos) << last;
}

TEST_F(App, UnreachablePrinterIsOfflineAndTheJobWaitsForIt) {
    // No start_printer here, so nothing answers at the printer's address and the job cannot be
    // delivered.
    start_server();
    add_printer();
    const std::string pdf = work_ + "/one.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 1));
    const int job = submit(pdf);
    ASSERT_GT(job, 0);

    std::string reasons;
    const double end = qvtest::now_s() + 60;
    // Polls printer-state-reasons every 200 ms for up to a minute until "offline" appears; the
    // loop also keeps the last value for the message below.
    while ((reasons = printer_state_reasons()).find("offline") == std::string::npos && qvtest::now_s() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(reasons.find("offline"), std::string::npos) << reasons;
    std::string last;
    // The job stays "processing" while it waits, not pending or aborted, and its message says why.
    ASSERT_TRUE(wait_job_state(job, "processing", 5, &last)) << last;
    EXPECT_EQ(displayed(last, "job-state-message"), "Waiting for the printer to come online.") << last;

    // The printer comes up: the job goes through and the reason clears.
    qvemu::Script script;
    // A default script; the waiting job must now complete without being sent again, and the
    // offline reason must be gone.
    start_printer(script);
    EXPECT_TRUE(wait_job_state(job, "completed", 90, &last)) << last;
    EXPECT_EQ(requests_with(qvemu::kCodePrint).size(), 1u);
    EXPECT_EQ(printer_state_reasons(), "none");
}

// One printer-side ending: the emulator script, the job state and a piece of job-state-message it
// must lead to, and the printer reason expected afterwards.
struct FailureCase {
    const char* name;
    qvemu::Script script;
    const char* job_state;
    const char* message_part;
    // An empty string means the printer's reasons are not checked for that case.
    const char* printer_reason;  // in printer-state-reasons afterwards
};

TEST_F(App, PrinterSideEndsMapOntoTheJobAndThePrinter) {
    start_server();
    add_printer();
    const std::string pdf = work_ + "/one.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 1));

    // All cases share one server and one printer, so they run in this order; the last case expects
    // "none" after the first left "other" behind, which is what proves a finished job clears an
    // error reason.
    std::vector<FailureCase> cases;
    {
        // A cause that is no condition the user can fix ends the job with
        // the printer's text (a jam or an open cover waits instead).
        qvemu::Script s;
        s.states = {"STARTED", "ERROR"};
        s.error_cause = "fuser failure 51";
        cases.push_back({"task error", s, "aborted", "Printer error: fuser failure 51", "other"});
    }
    {
        qvemu::Script s;
        // The print request itself is refused with the code and text given; the text must show up
        // in the job's message.
        s.refuse[qvemu::kCodePrint] = {3, "printer busy"};
        cases.push_back({"refused", s, "aborted", "The printer refused the job: printer busy", ""});
    }
    {
        qvemu::Script s;
        s.states = {"CANCELED"};
        cases.push_back({"cancelled at the printer", s, "canceled", "Cancelled at the printer", ""});
    }
    {
        qvemu::Script s;
        s.states = {"SUSPENDED"};
        cases.push_back({"suspended", s, "aborted", "suspended", ""});
    }
    {
        qvemu::Script s;
        s.states = {"QUEUED", "FINISHED"};
        cases.push_back({"finished after an error clears the reason", s, "completed", "Printed", "none"});
    }
    // Each case starts a printer with its own script and stops it at the end, so the next case's
    // script takes effect.
    for (auto& c : cases) {
        start_printer(c.script);
        const int job = submit(pdf);
        ASSERT_GT(job, 0) << c.name;
        std::string last;
        EXPECT_TRUE(wait_job_state(job, c.job_state, 60, &last)) << c.name << "\n" << last;
        EXPECT_NE(displayed(last, "job-state-message").find(c.message_part), std::string::npos)
            << c.name << "\n" << last;
        // Checks the reason only when the case names one.
        if (*c.printer_reason) {
            EXPECT_EQ(printer_state_reasons(), c.printer_reason) << c.name;
        }
        printer_->stop();
    }
}


// Device URIs the command line refuses, each with the reason it gives; the
// server keeps no printer for any of them.
TEST_F(App, AddRefusesDeviceUrisThatCannotWorkAndSaysWhy) {
    // No printer emulator is started: every add here must be refused before anything would connect
    // to the device.
    start_server();
    const struct {
        const char* uri;
        const char* driver;
        const char* reason;
    } cases[] = {
        {"qvback://not-an-ip", "qvback", "The host name 'not-an-ip' has no IPv4 address."},
        {"qvback://300.1.2.3", "qvback", "'300.1.2.3' is neither an IPv4 address nor a host name."},
        {"qvback://192.0.2.10/aa:bb", "qvback", "what follows the address is not a hardware address"},
        {"ipp://192.0.2.10/", "qvback", "Unknown scheme 'ipp'"},
        {"usb://Quorvanta/K582", "qvback", "Unknown scheme 'usb'"},
        {"socket://192.0.2.10:9100", "qvback", "These printers take jobs on port 16002 only, not '9100'."},
        {"socket://192.0.2.10/queue", "jnback", "with nothing after the host"},
        {"qvback://usb_qvr_printer/562", "qvback", "'562' is not a USB product id of these printers (561 or 614)."},
        {"jnback://usb_qvr_printer/561", "jnback", "'usb_qvr_printer' is not a jnback USB printer (use usb_jn_printer)."},
        {"qvback://192.0.2.10", "hpcups", "Unknown driver 'hpcups'"},
        {"192.0.2.10", "qvback", "is not a device URI"},
    };
    // Each refused add must exit with status 1 and print its reason on standard error; r.err is
    // searched for the reason as a substring.
    for (const auto& c : cases) {
        ProcResult r = app({"add", "-d", "bad", "-v", c.uri, "-m", c.driver});
        EXPECT_EQ(r.exit_code, 1) << c.uri;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.uri << ": " << r.err;
    }
    // An empty list proves that no refused add left a printer behind.
    EXPECT_EQ(app({"printers"}).out, "");
    // Accepted: an address on the printers' own port, with or without it.
    for (const char* uri : {"socket://192.0.2.10", "socket://192.0.2.11:16002/", "qvback://localhost",
                            "jnback://usb_jn_printer/614"}) {
        // Every accepted URI is added under the same name and deleted right away, so the name is
        // free for the next one and the list stays empty.
        ProcResult r = app({"add", "-d", "ok", "-v", uri, "-m", "jnback"});
        EXPECT_TRUE(r.exited(0)) << uri << ": " << r.err;
        EXPECT_TRUE(app({"delete", "-d", "ok"}).exited(0)) << uri;
    }
}

// Defaults given with "add -o" and changed with "modify -o" are what a job
// without options gets; Get-Printer-Attributes shows them, "delete" removes
// the printer and every printer has an id of 1 or more.
TEST_F(App, DefaultsFromTheCommandLineReachTheTicket) {
    start_printer({});
    start_server();
    const std::string pdf = work_ + "/two.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 2));
    // Each -o sets one printer default; printer-location and printer-organization are printer
    // attributes, not job defaults.
    ProcResult added = app({"add", "-d", "qv", "-v", "qvback://127.0.0.1", "-m", "qvback", "-o",
                            "media=iso_a5_148x210mm", "-o", "sides=two-sided-long-edge", "-o",
                            "print-color-mode=monochrome", "-o", "media-source=tray-2", "-o", "number-up=2", "-o",
                            "printer-location=Hall", "-o", "printer-organization=Acme"});
    ASSERT_TRUE(added.exited(0)) << added.err;
    // Runs ipptool afresh on each call, so every read shows the printer as it is at that moment.
    auto attrs = [&] {
        return ipptool({"-tv", kPrinterUri, std::string(QV_APP_TEST_DIR) + "/printer-location.test"}).out;
    };
    EXPECT_EQ(displayed(attrs(), "printer-location"), "Hall");
    EXPECT_EQ(displayed(attrs(), "printer-organization"), "Acme");
    // The only printer on a fresh server gets id 1.
    EXPECT_EQ(displayed(attrs(), "printer-id"), "1");

    struct Expect {
        const char* key;
        const char* value;
    };
    // n is the total number of print requests expected so far, counted over the whole test; the
    // latest ticket is the one checked. The loop waits up to a minute for the n-th request to
    // arrive.
    auto print_and_check = [&](const std::vector<Expect>& expected, size_t n) {
        const int job = submit(pdf);
        ASSERT_GT(job, 0);
        const double end = qvtest::now_s() + 60;
        while (requests_with(qvemu::kCodePrint).size() < n && qvtest::now_s() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto prints = requests_with(qvemu::kCodePrint);
        ASSERT_EQ(prints.size(), n);
        for (const auto& e : expected)
            EXPECT_EQ(ticket_field(prints.back().json, e.key), e.value) << e.key << ": " << prints.back().json;
    };
    // tray-2 becomes InputTray "tray2", and number-up 2 becomes NUp "2up".
    print_and_check({{"PaperSize", "a5"},
                     {"DuplexMode", "double"},
                     {"ColorMode", "monochrome"},
                     {"InputTray", "tray2"},
                     {"NUp", "2up"}},
                    1);

    // The shell-style quotes keep "Lab 2" as one value, as the later check of printer-location
    // shows.
    ProcResult modified = app({"modify", "-d", "qv", "-o", "media=jis_b5_182x257mm", "-o", "sides=one-sided", "-o",
                               "number-up=1", "-o", "printer-location='Lab 2'"});
    ASSERT_TRUE(modified.exited(0)) << modified.err;
    EXPECT_EQ(displayed(attrs(), "printer-location"), "Lab 2");
    // ColorMode is still monochrome because modify left print-color-mode alone; only the options
    // it names change.
    print_and_check({{"PaperSize", "b5"}, {"DuplexMode", "simple"}, {"ColorMode", "monochrome"}}, 2);

    // Refused, each with its reason, and nothing changed.
    const std::pair<const char*, const char*> refused[] = {
        {"media=iso_a0_841x1189mm", "Unsupported media-default value 'iso_a0_841x1189mm'"},
        {"sides=three-sided", "Unsupported sides-default value 'three-sided'"},
        {"number-up=3", "Unsupported number-up-default value '3'"},
        {"copies=2", "'copies' is not a printer setting"},
    };
    // Each refused modify must exit 1 with its reason; printer-location still reading "Lab 2"
    // afterwards shows that nothing else changed.
    for (const auto& [option, reason] : refused) {
        ProcResult r = app({"modify", "-d", "qv", "-o", option});
        EXPECT_EQ(r.exit_code, 1) << option;
        EXPECT_NE(r.err.find(reason), std::string::npos) << option << ": " << r.err;
    }
    EXPECT_EQ(displayed(attrs(), "printer-location"), "Lab 2");

    // "add" with a setting the printer refuses adds nothing.
    ProcResult half = app({"add", "-d", "half", "-v", "qvback://127.0.0.1", "-m", "qvback", "-o", "media=iso_a0_841x1189mm"});
    EXPECT_EQ(half.exit_code, 1);
    EXPECT_NE(half.err.find("Printer 'half' not added: Unsupported media-default value"), std::string::npos)
        << half.err;
    EXPECT_EQ(app({"printers"}).out, "qv\n");

    ProcResult status = app({"status", "-d", "qv"});
    EXPECT_TRUE(status.exited(0)) << status.err;
    // The status line must give "idle since" and a UTC time in the exact form the pattern spells
    // out.
    EXPECT_TRUE(std::regex_match(status.out, std::regex(R"(qv: idle since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\n)")))
        << status.out;

    ProcResult deleted = app({"delete", "-d", "qv"});
    EXPECT_TRUE(deleted.exited(0)) << deleted.err;
    EXPECT_EQ(app({"printers"}).out, "");
}

// A printer added by host name prints: the name is looked up when the job
// connects.
TEST_F(App, PrinterAddedByHostNamePrints) {
    start_printer({});
    start_server();
    // The device is given by the name localhost and the port the printers take, so the name is
    // looked up when the job connects, not when the printer is added.
    ProcResult added = app({"add", "-d", "qv", "-v", "socket://localhost:16002/", "-m", "qvback"});
    ASSERT_TRUE(added.exited(0)) << added.err;
    const std::string pdf = work_ + "/one.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 1));
    ProcResult r = ipptool({"-tv", "-f", pdf, kPrinterUri, kIpptoolDir + "/print-job-and-wait.test"});
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(displayed(r.out, "job-state"), "completed") << r.out;
    EXPECT_EQ(requests_with(qvemu::kCodePrint).size(), 1u);
}

// A PDF that needs a password ends with that reason, and nothing is sent.
TEST_F(App, PasswordProtectedPdfEndsWithItsReason) {
    start_printer({});
    start_server();
    add_printer();
    const std::string pdf = work_ + "/locked.pdf";
    // Ghostscript writes a one-page PDF that needs the user password to open.
    ASSERT_EQ(qvtest::sh("gs -q -sDEVICE=pdfwrite -sOwnerPassword=own -sUserPassword=usr -dEncryptionR=3 "
                         "-dKeyLength=128 -o " + pdf + " -c showpage >/dev/null 2>&1"),
              0);
    const int job = submit(pdf);
    ASSERT_GT(job, 0);
    std::string last;
    EXPECT_TRUE(wait_job_state(job, "aborted", 60, &last)) << last;
    EXPECT_EQ(displayed(last, "job-state-message"), "The document cannot be read: it needs a password or is damaged.")
        << last;
    // No print request reached the printer: the job ends while the document is prepared, before
    // anything is sent.
    EXPECT_TRUE(requests_with(qvemu::kCodePrint).empty());
}

// A sub-command that finds no server says so and ends: it neither starts a
// server of its own nor keeps a caller's $(...) waiting.
TEST_F(App, CommandWithoutServerEndsAtOnce) {
    ProcSpec spec;
    spec.exe = "/bin/sh";
    // The command runs inside $(...) with its output folded in, and echo puts the exit status
    // before the captured text, so the expected output starts with "1:" followed by the message.
    spec.argv = {"sh", "-c", std::string("x=$(") + QV_PRINTER_APP_PATH + " jobs -d p6 2>&1); echo \"$?:$x\""};
    spec.timeout_s = 30;
    leak_rules(spec);
    ProcResult r = qvtest::run(spec);
    ASSERT_TRUE(r.exited(0)) << r.err;
    // Ending within ten seconds shows the command does not wait for a server, and sh returning at
    // all shows no child kept the captured output open.
    EXPECT_LT(r.seconds, 10.0);
    EXPECT_EQ(r.out.rfind("1:qv-printer-app: No server is running", 0), 0u) << r.out;
    // Nothing listening on port 8631 shows the command did not start a server of its own.
    EXPECT_FALSE(tcp_accepts(8631)) << "no private server was started";
}

// At the default level the server's standard error (the journal under
// systemd) holds PAPPL's own log lines only, none of the driver's status
// or trace lines, also while a job prints.
TEST_F(App, StandardErrorHoldsOnlyTheLogDuringAJob) {
    qvemu::Script script;
    script.states = {"STARTED", "QUEUED", "FINISHED"};
    start_printer(script);
    // The false argument is passed to start_server as it stands; this test reads the server's
    // standard error as it is at the default level.
    start_server(false);
    add_printer();
    const std::string pdf = work_ + "/two.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 2));
    ProcResult r = ipptool({"-tv", "-f", pdf, kPrinterUri, kIpptoolDir + "/print-job-and-wait.test"});
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(displayed(r.out, "job-state"), "completed") << r.out;
    // The server is stopped first so its standard error is complete before it is read.
    stop_server();
    const std::string err = server_->err_so_far();
    // A log line is a level letter, a space, and a bracketed timestamp beginning with a date;
    // anything else on standard error fails.
    const std::regex log_line(R"(^[DIWEF] \[[0-9]{4}-[0-9]{2}-[0-9]{2}T[^\]]+\] .*)");
    int lines = 0;
    for (const auto& line : qvtest::split_lines(err)) {
        if (line.empty()) continue;
        ++lines;
        EXPECT_TRUE(std::regex_match(line, log_line)) << "not a log line: " << line;
        EXPECT_EQ(line.find("ALERT"), std::string::npos) << line;
        // A line starting "D " is a debug line, which must not appear at the default level.
        EXPECT_FALSE(line.rfind("D ", 0) == 0) << "debug line at the default level: " << line;
    }
    EXPECT_GT(lines, 0) << "the job is logged at all";
}

// A JPEG larger than PAPPL rasterises ends with the reason in its
// job-state-message, not only in the log.
TEST_F(App, OversizedImageEndsWithItsReason) {
    start_printer({});
    start_server();
    add_printer();
    const std::string small = work_ + "/small.jpg", big = work_ + "/big.jpg";
    ASSERT_EQ(qvtest::sh("gs -q -sDEVICE=jpeg -r72 -g16x16 -o " + small + " -c showpage >/dev/null 2>&1"), 0);
    // The same image with a frame header that claims 20000 x 20000 pixels.
    std::string bytes = qvtest::read_file(small);
    bool patched = false;
    // Starts past the two-byte start-of-image marker and stops where the four size bytes after a
    // frame marker would run past the end.
    for (size_t i = 2; i + 9 < bytes.size(); ++i) {
        const unsigned char m = static_cast<unsigned char>(bytes[i + 1]);
        // 0xFF followed by 0xC0 or 0xC2 opens a baseline or progressive frame header; after its
        // two-byte length and one-byte precision come the height and the width, each big-endian.
        if (static_cast<unsigned char>(bytes[i]) == 0xFF && (m == 0xC0 || m == 0xC2)) {
            // 20000 is 0x4E20, so the high bytes get 0x4E and the low bytes 0x20, written to the
            // height and width alike.
            bytes[i + 5] = bytes[i + 7] = static_cast<char>(20000 >> 8);
            bytes[i + 6] = bytes[i + 8] = static_cast<char>(20000 & 0xFF);
            patched = true;
            break;
        }
    }
    // If no frame marker was found, the image was not changed and the test would be meaningless.
    ASSERT_TRUE(patched);
    ASSERT_TRUE(qvtest::write_file(big, bytes));
    const int job = submit(big);
    ASSERT_GT(job, 0);
    std::string last;
    EXPECT_TRUE(wait_job_state(job, "aborted", 60, &last)) << last;
    // The reason must carry the size the header claims.
    EXPECT_NE(displayed(last, "job-state-message").find("The JPEG image is too large to print: 20000 x 20000 pixels"),
              std::string::npos)
        << last;
    EXPECT_TRUE(requests_with(qvemu::kCodePrint).empty());
}

// The print tests of ipp-everywhere.test that name a sample file, by the
// sample file, from the test file itself.
std::vector<std::pair<std::string, std::string>> sample_print_tests(const std::string& test_file) {
    // A "{" line starts a test block and clears name and sample; a "}" line ends it, and only
    // blocks that had a SKIP-IF-MISSING line are kept, as (sample, name) pairs.
    std::vector<std::pair<std::string, std::string>> tests;
    std::string name, sample;
    for (const auto& line : qvtest::split_lines(qvtest::read_file(test_file))) {
        if (line == "{") name.clear(), sample.clear();
        size_t at;
        // The name is the text between the opening quote and the last character of the line, so it
        // assumes the closing quote ends the line.
        if ((at = line.find("NAME \"")) != std::string::npos) name = line.substr(at + 6, line.size() - at - 7);
        // The sample path is everything after the directive, relative to the test file's
        // directory.
        if ((at = line.find("SKIP-IF-MISSING ")) != std::string::npos) sample = line.substr(at + 16);
        if (line == "}" && !sample.empty()) tests.emplace_back(sample, name);
    }
    return tests;
}

// Big-endian 32-bit field of a PWG raster file's first page header.
uint32_t pwg_field(const std::string& bytes, size_t offset) {
    // Offsets count from the start of the page header, which follows the 4-byte sync word; offset
    // 372, for example, reads bytes 376 to 379.
    const size_t at = 4 + offset;  // after the "RaS2" sync word
    // Returns 0 when the file is too short to hold the field.
    if (bytes.size() < at + 4) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The stock IPP Everywhere test file, run from a copy beside PWG raster
// samples made here with Ghostscript (CUPS ships none, and its ipptool
// gives up on the whole file at the first sample that is missing, even one
// the printer would skip). Samples in the resolutions and raster types this
// printer takes are real one-page documents of their sizes; the others are
// empty, and ipptool skips their tests for the missing capability.
TEST_F(App, IppEverywhereAttributeTests) {
    start_printer({});
    start_server();
    add_printer();
    const std::string pdf = work_ + "/one.pdf";
    ASSERT_TRUE(qvtest::make_pdf(pdf, 1));
    const std::string suite = work_ + "/ipptool";
    // The copied test files sit in a directory of their own, so the samples they name by relative
    // path can be created beside them.
    ASSERT_EQ(qvtest::sh("mkdir -p " + suite + " && cp " + kIpptoolDir + "/ipp-everywhere.test " + kIpptoolDir +
                         "/ipp-1.1.test " + kIpptoolDir + "/ipp-2.0.test " + suite),
              0);
    auto samples = sample_print_tests(suite + "/ipp-everywhere.test");
    ASSERT_FALSE(samples.empty());
    // Captures the resolution, the raster type and the document part of a sample path; a sample
    // that does not match stops the test, since its dimensions could not be chosen.
    const std::regex sample_re(R"(pwg-raster-samples-(\d+)dpi/([a-z0-9-]+)/([a-z.0-9-]+)-[a-z0-9]+-[0-9]+-\d+dpi\.pwg)");
    std::map<std::string, std::tuple<uint32_t, uint32_t, uint32_t>> real;  // sample -> width, height, dpi
    std::vector<std::string> runnable;
    // A name is counted as runnable even when its sample already exists, because several tests
    // share one sample and each of them must pass.
    for (const auto& [sample, name] : samples) {
        const std::string path = suite + "/" + sample;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(sample, m, sample_re)) << sample;
        const std::string dpi = m[1], type = m[2], doc = m[3];
        // Only 300 or 600 dpi in sgray-8 or srgb-8 is made into a real raster document; everything
        // else stays empty.
        const bool ours = (dpi == "300" || dpi == "600") && (type == "sgray-8" || type == "srgb-8");
        if (ours) runnable.push_back(name);
        // A sample already made for an earlier test is not made again, so each sample appears in
        // real once.
        if (qvtest::file_exists(path)) continue;
        ASSERT_EQ(qvtest::sh("mkdir -p $(dirname " + path + ")"), 0);
        if (!ours) {
            ASSERT_TRUE(qvtest::write_file(path, ""));
            continue;
        }
        // 4x6 samples get 288 x 432 points, which is 4 x 6 inches at 72 points an inch; letter
        // samples get letter paper and all others A4.
        const std::string size = doc.find("4x6") != std::string::npos      ? "-dDEVICEWIDTHPOINTS=288 -dDEVICEHEIGHTPOINTS=432"
                                 : doc.find("letter") != std::string::npos ? "-sPAPERSIZE=letter"
                                                                           : "-sPAPERSIZE=a4";
        // cupsColorSpace 18 is used for sgray-8 and 19 for srgb-8, with 8 bits per colour, at the
        // sample's resolution.
        ASSERT_EQ(qvtest::sh("gs -q -sDEVICE=pwgraster -dFIXEDMEDIA " + size + " -r" + dpi + " -dcupsColorSpace=" +
                             (type == "sgray-8" ? "18" : "19") + " -dcupsBitsPerColor=8 -o " + path + " " + pdf +
                             " >/dev/null 2>&1"),
                  0);
        const std::string bytes = qvtest::read_file(path);
        // cupsWidth, cupsHeight and HWResolution of the page header.
        real[sample] = {pwg_field(bytes, 372), pwg_field(bytes, 376), pwg_field(bytes, 276)};
    }
    ASSERT_GE(real.size(), 20u) << "2 resolutions x 2 raster types x the sample documents";
    // Each real sample is named by three tests, one for each compression, so there are three
    // runnable names per sample.
    ASSERT_EQ(runnable.size(), 3 * real.size()) << "each in 3 compressions";

    // printer-up-time counts whole seconds since the printer was added.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // -I makes ipptool carry on after a failed test, so the whole file runs and the counts below
    // cover everything.
    ProcResult r = ipptool({"-I", "-t", "-f", pdf, kPrinterUri, suite + "/ipp-everywhere.test"}, 280);
    std::vector<std::string> failed, skipped, missed;
    int passed = 0;
    // Set by each line holding a bracketed verdict: true after a FAIL, false after any other, so
    // EXPECTED lines are collected only under failed tests.
    bool in_failed = false;
    for (const auto& line : qvtest::split_lines(r.out)) {
        if (line.find("[PASS]") != std::string::npos) ++passed;
        if (line.find("[SKIP]") != std::string::npos) skipped.push_back(line);
        if (line.find("[FAIL]") != std::string::npos) failed.push_back(line);
        if (line.find('[') != std::string::npos && line.find(']') != std::string::npos)
            in_failed = line.find("[FAIL]") != std::string::npos;
        if (in_failed && line.find("EXPECTED:") != std::string::npos) missed.push_back(line);
    }
    std::printf("ipp-everywhere.test: %d passed, %zu failed, %zu skipped\n", passed, failed.size(),
                skipped.size());
    for (const auto& line : skipped) std::printf("skipped: %s\n", line.c_str());
    for (const auto& line : failed) std::printf("failed: %s\n", line.c_str());
    for (const auto& line : missed) std::printf("missing: %s\n", line.c_str());
    EXPECT_GT(passed, 10) << r.out;
    // The two tests that fail ask for what these printers cannot do: the
    // job protocol has no way to make a printer identify itself (so
    // Identify-Printer is not offered at all), and one ticket per job cannot
    // carry per-page overrides.
    EXPECT_EQ(failed.size(), 2u) << r.out;
    // Every unmet expectation must be about identify actions, the operation listed in
    // operations-supported, or overrides; anything else fails the test.
    for (const auto& line : missed)
        EXPECT_TRUE(line.find("identify-actions-") != std::string::npos ||
                    line.find("operations-supported WITH-VALUE \"0x003c\"") != std::string::npos ||
                    line.find("overrides-supported") != std::string::npos)
            << line << "\n" << r.out;
    EXPECT_EQ(missed.size(), 5u) << r.out;
    size_t printed = 0;
    for (const auto& line : qvtest::split_lines(r.out))
        printed += line.rfind("    Print ", 0) == 0 && line.find("[PASS]") != std::string::npos;
    EXPECT_EQ(printed, runnable.size()) << r.out;
    for (const auto& name : runnable) {
        bool passed_line = false;
        for (const auto& line : qvtest::lines_with(r.out, name))
            passed_line |= line.find("[PASS]") != std::string::npos;
        EXPECT_TRUE(passed_line) << name << "\n" << r.out;
    }
    std::printf("print tests run: %zu of %zu (the rest skipped for resolutions and raster types this printer "
                "does not take)\n", runnable.size(), samples.size());

    // Each reached the printer as one TIFF page of its sample's size.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> expected;
    // Each sample's dimensions appear three times, once per compression.
    for (const auto& [sample, dims] : real)
        for (int copy = 0; copy < 3; ++copy) expected.push_back(dims);
    const double end = qvtest::now_s() + 240;
    // Keeps only print requests whose ticket says tif; PDF requests from the earlier tests in the
    // file are left out.
    auto tiff_requests = [&] {
        std::vector<qvemu::Request> out;
        for (auto& request : requests_with(qvemu::kCodePrint))
            if (ticket_field(request.json, "FileFormate") == "tif") out.push_back(request);
        return out;
    };
    while (tiff_requests().size() < expected.size() && qvtest::now_s() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto tiffs = tiff_requests();
    ASSERT_EQ(tiffs.size(), expected.size());
    for (const auto& request : tiffs) {
        auto pages = tiff_pages(request.doc, work_);
        ASSERT_EQ(pages.size(), 1u);
        // Each received page must match some still expected sample size at its resolution; the
        // match is erased so one expected size is used up per page, and what remains at the end
        // shows a page that never arrived.
        auto match = std::find(expected.begin(), expected.end(),
                               std::make_tuple(pages[0].width, pages[0].height, static_cast<uint32_t>(pages[0].x_dpi)));
        ASSERT_NE(match, expected.end()) << pages[0].width << "x" << pages[0].height << " at " << pages[0].x_dpi;
        expected.erase(match);
    }
    EXPECT_TRUE(expected.empty());
}

TEST_F(App, WebInterfaceShowsTheAddedPrinter) {
    start_printer({});
    start_server();
    add_printer();
    // One profile directory serves both browser runs and is also used as HOME, so the browser
    // writes nothing outside it.
    const std::string profile = qvtest::make_temp_dir("chromium-profile");
    const std::string shot = work_ + "/index.png";
    auto chromium = [&](const std::vector<std::string>& extra) {
        ProcSpec spec;
        spec.exe = "/usr/bin/chromium";
        spec.argv = {"chromium",
                     "--headless",
                     "--no-sandbox",
                     "--disable-gpu",
                     "--disable-quic",
                     "--no-first-run",
                     "--disable-background-networking",
                     "--disable-component-update",
                     "--disable-sync",
                     "--user-data-dir=" + profile};
        spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
        spec.env["HOME"] = profile;
        spec.timeout_s = 90;
        return qvtest::run(spec);
    };
    ProcResult dom = chromium({"--dump-dom", "http://localhost:" + std::to_string(kPort) + "/"});
    ASSERT_TRUE(dom.exited(0)) << dom.err;
    // The printer name appears as element text, and the make and model appears on the page.
    EXPECT_NE(dom.out.find(">qv<"), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find("Quorvanta Laser Printer"), std::string::npos) << dom.out;

    ProcResult png = chromium({"--screenshot=" + shot, "--window-size=1024,768",
                               "http://localhost:" + std::to_string(kPort) + "/"});
    ASSERT_TRUE(png.exited(0)) << png.err;
    const std::string bytes = qvtest::read_file(shot);
    ASSERT_GT(bytes.size(), 24u);
    // Bytes 1 to 3 of a PNG signature spell "PNG".
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    // Width and height from the IHDR chunk.
    auto be32 = [&](size_t at) {
        return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
               (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
    };
    // The image must have the requested window size.
    EXPECT_EQ(be32(16), 1024u);
    EXPECT_EQ(be32(20), 768u);
    EXPECT_GT(bytes.size(), 10000u) << "a blank page compresses to almost nothing";
}

}  // namespace

namespace {

// A fake printer answering discovery in a network namespace of its own,
// joined to the test's namespace by a veth pair on 198.18.1.0/24 (the
// application's side is .1, the printer .2). Killed, with its namespace and
// the pair, when the object goes.
class DiscoveryPrinter {
public:
    // unshare starts the emulator in a new network namespace; the child's pid then names that
    // namespace for connect. A failed start is recorded in started_ and reported by connect.
    explicit DiscoveryPrinter(const std::string& reply) {
        ProcSpec spec;
        spec.exe = "/usr/bin/unshare";
        spec.argv = {"unshare", "--net", "--", QVDISCOVERY_EMU_PATH, "--reply", reply};
        spec.timeout_s = 200;
        started_ = child_.start(spec);
    }
    // Deleting qva1 also removes its peer; the output is discarded so a pair that was never made
    // does not matter.
    ~DiscoveryPrinter() { qvtest::sh("ip link del qva1 2>/dev/null"); }

    // Must be called once before discovery is used; it fills *why and returns false if the
    // emulator did not report "listening on" within ten seconds or the network could not be set
    // up.
    bool connect(std::string* why) {
        if (!started_ || !child_.wait_for_err("listening on", 10)) {
            *why = "discovery printer did not start: " + child_.err_so_far();
            return false;
        }
        const std::string pid = std::to_string(child_.pid());
        // Creates the pair with qvp1 moved straight into the child's namespace, then addresses and
        // brings up each end; "brd +" sets the broadcast address from the prefix.
        if (qvtest::sh("ip link add qva1 type veth peer name qvp1 netns " + pid) != 0 ||
            qvtest::sh("ip addr add 198.18.1.1/24 brd + dev qva1 && ip link set qva1 up") != 0 ||
            qvtest::sh("nsenter -t " + pid +
                       " -n sh -c 'ip addr add 198.18.1.2/24 brd + dev qvp1 && ip link set qvp1 up'") != 0) {
            *why = "wiring the printer's network failed";
            return false;
        }
        const double end = qvtest::now_s() + 5;
        // Waits up to five seconds for the link to show LOWER_UP; it returns true even if the wait
        // runs out.
        while (qvtest::sh("ip -o link show qva1 | grep -q LOWER_UP") != 0 && qvtest::now_s() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;
    }
    // Each line of the emulator's standard error that contains "probe from" counts as one probe
    // received.
    std::vector<std::string> probes() const { return qvtest::lines_with(child_.err_so_far(), "probe from"); }

private:
    qvtest::Child child_;
    bool started_ = false;
};

TEST_F(App, DevicesListsWhatDiscoveryFindsAndAutoaddAddsIt) {
    // The reply string sets what the emulator answers; its last part, the hardware address,
    // reappears in the listed device URI.
    DiscoveryPrinter found("Quorvanta.HTZ-K582PRW.aa:bb:cc:dd:ee:01");
    std::string why;
    ASSERT_TRUE(found.connect(&why)) << why;
    start_server();

    ProcResult devices = app({"devices"}, 120);
    ASSERT_TRUE(devices.exited(0)) << devices.err;
    // The devices command must keep standard error empty.
    EXPECT_EQ(devices.err, "") << "discovery's traces are not for the command line";
    EXPECT_NE(devices.out.find("qvback://198.18.1.2/aa:bb:cc:dd:ee:01"), std::string::npos) << devices.out;
    EXPECT_NE(devices.out.find("QVR HTZ-K582PRW"), std::string::npos) << devices.out;
    // Each brand's scheme probes with its own word; only ours answered.
    EXPECT_EQ(devices.out.find("jnback://"), std::string::npos) << devices.out;
    auto probes = found.probes();
    // Two probes arrived, each brand's scheme probing once, while only the qvback scheme listed a
    // device.
    EXPECT_EQ(probes.size(), 2u) << found.probes().size();

    ProcResult added = app({"autoadd"}, 120);
    ASSERT_TRUE(added.exited(0)) << added.out << added.err;
    ProcResult printers = app({"printers"});
    // autoadd must have added exactly one printer; its name is then read from that listing for the
    // status query.
    EXPECT_EQ(qvtest::split_lines(printers.out).size(), 1u) << printers.out;
    ProcResult status = app({"status", "-d", qvtest::split_lines(printers.out).at(0)});
    EXPECT_TRUE(status.exited(0)) << status.err;
    std::printf("devices:\n%s\nautoadd:\n%s\nprinters:\n%s\nstatus:\n%s\n", devices.out.c_str(),
                added.out.c_str(), printers.out.c_str(), status.out.c_str());
}

}  // namespace
