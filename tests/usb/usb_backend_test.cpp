// The real qvback, started as the scheduler starts it, printing to and
// listing printers on an emulated USB bus: the child runs under umockdev's
// preload and reaches the fake printers answered in this process. Each case
// runs in private namespaces (its own /tmp for the job directory and the
// testbed, its own network for listing mode's broadcasts).
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "namespaces.h"
#include "output.h"
#include "printer_fixture.h"
#include "process.h"
#include "scheduler_job.h"
#include "usb_bed.h"

namespace {

using qvtest::ProcResult;
using qvtest::ProcSpec;
using qvtest::count_lines;
using qvtest::requests_with;

// Each case starts with a fresh emulated bus inside the private /tmp and a set of environment
// variables that puts the child on it. job() and listing() copy those variables into the child's
// spec, and the failure and listing tests point UMOCKDEV_DIR at beds of their own.
class UsbBackend : public ::testing::Test {
protected:
    void SetUp() override {
        // Before the testbed: it lives under the private /tmp, and its
        // worker thread must not exist when the namespaces are entered.
        QV_REQUIRE_PRIVATE_NAMESPACES("/tmp", "/var/spool/cups");
        bed_ = std::make_unique<qvemu::UsbPrinterBed>();
        ASSERT_TRUE(bed_->ok());
        std::string why;
        // On failure bus_env leaves its reason in why, which the assertion below prints when the
        // map comes back empty.
        env_ = qvtest::bus_env(&why);
        // Without the preload the child would look at the host's buses.
        ASSERT_FALSE(env_.empty()) << why;
    }

    // The printers keep the documents they get, to compare.
    qvemu::UsbPrinter* plug(uint16_t product_id, qvemu::Script script = {}) {
        // This is set over whatever the caller's script says, so every printer plugged through the
        // fixture keeps its documents.
        script.keep_documents = true;
        return qvtest::plug(*bed_, product_id, script);
    }

    // A job as the scheduler starts it, for this uri and job id with the title "title", the
    // document on standard input and a 60-second limit.
    ProcSpec job(const std::string& uri, const std::string& id, const std::string& document) {
        ProcSpec spec = qvtest::scheduler_job(uri, id, "title");
        // The bus variables are written over any entries of the same name that the scheduler spec
        // already holds.
        for (const auto& [name, value] : env_) spec.env[name] = value;
        spec.stdin_data = document;
        spec.timeout_s = 60;
        return spec;
    }

    // The name the child runs under decides the brand: in the listing table qvback lists the qvr
    // pseudo-host and jnback the jn one.
    ProcSpec listing(const std::string& argv0) {
        ProcSpec spec = qvtest::scheduler_listing(argv0);
        for (const auto& [name, value] : env_) spec.env[name] = value;
        return spec;
    }

    // The dynamic loader's complaint about an object it cannot preload contains this phrase, so
    // its absence shows the child ran against the emulated bus.
    static void expect_preloaded(const ProcResult& r) {
        EXPECT_EQ(r.err.find("cannot be preloaded"), std::string::npos) << r.err;
    }

    // Nine header bytes, then 5000 bytes of i*37 cut to a char. Because 37 is odd, every 256
    // consecutive values cover all byte values, so the 5009-byte document holds zero bytes and the
    // frame markers too.
    static std::string document() {
        std::string doc = "%PDF-1.4\n";
        for (int i = 0; i < 5000; ++i) doc += static_cast<char>(i * 37);
        return doc;
    }

    std::unique_ptr<qvemu::UsbPrinterBed> bed_;
    // Variable names mapped to values for the child; the failure and listing tests overwrite
    // UMOCKDEV_DIR in it.
    std::map<std::string, std::optional<std::string>> env_;
};

struct UriCase {
    std::string uri;
    std::string address;
    uint16_t product_id;
};

TEST_F(UsbBackend, WholeJobReachesThePrinterOverUsb) {
    // Each brand's pseudo-host under its own scheme (the other brand's is
    // refused: tests/job/uri_programs_test.cpp).
    const UriCase cases[] = {{"qvback://usb_qvr_printer/561", "usb_qvr_printer/561", 561},
                             {"jnback://usb_jn_printer/614", "usb_jn_printer/614", 614}};
    qvemu::Script script;
    script.states = {"STARTED", "FINISHED"};
    // Both printers sit on the fixture's bed with the same script, answering STARTED and then
    // FINISHED to the task-state polls.
    qvemu::UsbPrinter* printers[] = {plug(561, script), plug(614, script)};
    ASSERT_NE(printers[0], nullptr);
    ASSERT_NE(printers[1], nullptr);
    // Job ids 11 and 12, one for each case.
    int id = 11;
    for (const UriCase& c : cases) {
        SCOPED_TRACE(c.uri);
        qvemu::UsbPrinter* printer = c.product_id == 561 ? printers[0] : printers[1];
        const std::string doc = document();
        const ProcResult r = qvtest::run(job(c.uri, std::to_string(id++), doc));
        expect_preloaded(r);
        ASSERT_TRUE(r.exited(0)) << r.err;
        // Each progress line must appear exactly once, because the backend connects once per job.
        EXPECT_EQ(count_lines(r.err, "ALERT: alert qvback [init] usbclient: " + c.address), 1);
        EXPECT_EQ(count_lines(r.err, "ALERT:[usb] product_id:" + std::to_string(c.product_id)), 1);
        EXPECT_EQ(count_lines(r.err, "ALERT: 连接打印机" + c.address + "成功"), 1);
        EXPECT_EQ(count_lines(r.err, "INFO: 打印任务完成 "), 1);
        EXPECT_EQ(count_lines(r.out, "Process  print over ."), 1);

        const auto prints = requests_with(printer->core(), qvemu::kCodePrint);
        ASSERT_EQ(prints.size(), 1u);
        EXPECT_EQ(prints[0].doc, doc);
        EXPECT_TRUE(prints[0].head_ok && prints[0].trailer_ok);
        EXPECT_EQ(prints[0].json.front(), '{');
        // The print frame wraps the json and the document in 14 bytes: a 12-byte header (two
        // markers, four-byte total, four-byte code, two-byte text length) and a 2-byte trailer.
        // With the 5009-byte document and a 40-byte json, the total is 5063.
        EXPECT_EQ(prints[0].total_length, 14 + prints[0].json.size() + doc.size());
        const auto polls = requests_with(printer->core(), qvemu::kCodeTaskState);
        // There is one poll per scripted state. The TaskId is the same for both jobs, so it does
        // not come from the scheduler's job id.
        ASSERT_EQ(polls.size(), 2u);
        for (const qvemu::Request& p : polls) EXPECT_EQ(p.json, "{\"TaskId\":\"15\"}");
        EXPECT_TRUE(printer->core().errors().empty());

        const qvemu::UsbCounters counters = printer->counters();
        EXPECT_EQ(counters.opens, 1);
        // The other release comes from the reset during connect, as the client tests count it.
        EXPECT_EQ(counters.releases, 2) << "the interface goes back when the job ends";
        EXPECT_EQ(counters.discarded, 0);
        EXPECT_TRUE(counters.unknown_requests.empty());
    }
}

struct FailureCase {
    const char* name;
    qvemu::Script script;
    long unplug_after = -1;  // bytes sent before the plug is pulled
    std::vector<std::string> err_lines;
    double min_seconds = 0;
};

// Each case gets its own bed, so one printer's refusals, silence or unplugging cannot carry over
// into the next case; job ids run from 21 to 23.
TEST_F(UsbBackend, FailedJobsEndWithExitCodeFive) {
    qvemu::Script refused;
    refused.refuse[qvemu::kCodePrint] = {3, "printer busy"};
    qvemu::Script silent;
    silent.silent_codes = {qvemu::kCodePrint};
    qvemu::Script plain;
    const FailureCase cases[] = {
        {"refused print", refused, -1, {"ALERT: alert  [print]] ：错误信息 printer busy"}},
        {"printer does not answer", silent, -1,
         {"libusb_bulk_transfer:err=-7,n_actual_bytes=0"}, 2.9},
        {"unplugged in the middle of the document", plain, 3000,
         {"ALERT:[usb] bulk_transfer write error:-4LIBUSB_ERROR_NO_DEVICE",
          "ALERT: alert  [print]] ：打印任务失败！ "}},
    };
    int id = 21;
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        qvemu::UsbPrinterBed bed;  // a fresh bus for each case
        qvemu::Script script = c.script;
        // This is set on a copy, since the table's scripts are const.
        script.keep_documents = true;
        qvemu::UsbPrinter* printer = qvtest::plug(bed, 561, script);
        ASSERT_NE(printer, nullptr);
        // Because the frame carries the 5009 document bytes, the plug is pulled before the frame
        // can be sent whole.
        if (c.unplug_after >= 0) printer->unplug_after_out_bytes(static_cast<uint64_t>(c.unplug_after));
        // Points the child at this case's bed instead of the fixture's.
        env_["UMOCKDEV_DIR"] = bed.root_dir();
        const ProcResult r = qvtest::run(job("qvback://usb_qvr_printer/561", std::to_string(id++), document()));
        expect_preloaded(r);
        EXPECT_TRUE(r.exited(5)) << r.err;
        for (const std::string& line : c.err_lines) EXPECT_EQ(count_lines(r.err, line), 1) << line << "\n" << r.err;
        EXPECT_EQ(count_lines(r.out, "Process  print error  "), 1) << r.out;
        // Only the silent case sets a floor, 2.9 s, just under the 3 s read timeout.
        EXPECT_GE(r.seconds, c.min_seconds);
        // A failed print ends the job before any task-state poll is made.
        EXPECT_TRUE(requests_with(printer->core(), qvemu::kCodeTaskState).empty());
    }
}

TEST_F(UsbBackend, ResponseShorterThanItsLengthIsDumpedAndFails) {
    qvemu::Script script;
    // The printer sends only the first 20 bytes of its answer to the print request, so the frame's
    // own total length claims more than arrives.
    script.close_after_bytes = 20;
    script.close_code = qvemu::kCodePrint;
    qvemu::UsbPrinter* printer = plug(561, script);
    ASSERT_NE(printer, nullptr);
    const ProcResult r = qvtest::run(job("qvback://usb_qvr_printer/561", "31", document()));
    expect_preloaded(r);
    EXPECT_TRUE(r.exited(5)) << r.err;
    // err=0 means the transfer itself succeeded; the shortfall is found by checking against the
    // frame's total length.
    EXPECT_EQ(count_lines(r.err, "libusb_bulk_transfer:err=0,n_actual_bytes=20"), 1) << r.err;
    // Twenty received bytes as lower-case hex pairs, each with a space; the
    // frame's head marker first.
    const std::regex dump("aa 55 ([0-9a-f]{2} ){18}");
    int dumps = 0;
    // regex_match needs the whole line to match, so the line must hold exactly 20 pairs, each with
    // its trailing space, and nothing else.
    for (const std::string& line : qvtest::split_lines(r.err)) dumps += std::regex_match(line, dump);
    EXPECT_EQ(dumps, 1) << r.out;
    EXPECT_EQ(count_lines(r.out, "Process  print error  "), 1);
}

// Only 561 is on the bus, so asking for 614 fails to connect. The exit code is 1 here, against 5
// for a job that fails after connecting.
TEST_F(UsbBackend, MissingPrinterFailsTheConnection) {
    ASSERT_NE(plug(561), nullptr);
    const ProcResult r = qvtest::run(job("qvback://usb_qvr_printer/614", "41", document()));
    expect_preloaded(r);
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_EQ(count_lines(r.err, "ALERT:[usb] 链接打印机失败！"), 1);
    EXPECT_EQ(count_lines(r.out, "connect_device error  "), 1);
}

struct ListingCase {
    const char* name;
    std::string argv0;
    std::vector<std::pair<uint16_t, std::string>> printers;  // product id, type text
    std::string out;
    std::vector<std::string> log;  // the configuration texts on standard error
};

TEST_F(UsbBackend, ListingModeDeviceLines) {
    // In the last case, 29 characters stand after "Quorvanta." and before the Ls, with the line
    // break and carriage return shown as '?', and 94 Ls follow them. So the value after the dot is
    // cut to 123 characters, and the backslashes before quotes do not count toward that limit. In
    // the first case, 561 is listed before 614 even though 614 was plugged first.
    const ListingCase cases[] = {
        {"first brand, both product ids",
         "qvback",
         {{614, "Quorvanta.HTZ-K700"}, {561, "Quorvanta.HTZ-K582PRW"}},
         "file qvback://usb_qvr_printer/561 \"QVR HTZ-K582PRW\" \"QVR HTZ-K582PRW\"\n"
         "file qvback://usb_qvr_printer/614 \"QVR HTZ-K700\" \"QVR HTZ-K700\"\n",
         {"msg_response:[Quorvanta.HTZ-K582PRW]", "msg_response:[Quorvanta.HTZ-K700]"}},
        {"second brand, the other brand's printer marked",
         "/usr/lib/cups/backend/jnback",
         {{561, "Quorvanta.HTZ-K582PRW"}, {614, "JN.M7"}},
         "file jnback://usb_jn_printer/614 \"JN M7\" \"JN M7\"\n",
         {"msg_response:[Quorvanta.HTZ-K582PRW]", "1111111111111111111111:[Quorvanta.HTZ-K582PRW]",
          "msg_response:[JN.M7]"}},
        {"only another brand", "qvback", {{561, "JN.M7"}}, "",
         {"msg_response:[JN.M7]", "1111111111111111111111:[JN.M7]"}},
        // The configuration text is the printer's: a line break or a quote in
        // it must not bend the device line, and its length is bounded.
        {"hostile description", "qvback", {{561, "Quorvanta.Evil\nfile qvback://x \"Y\" \"Y\"\r" +
                                                       std::string(200, 'L')}},
         "file qvback://usb_qvr_printer/561 \"QVR Evil?file qvback://x \\\"Y\\\" \\\"Y\\\"?" +
             std::string(123 - 29, 'L') + "\" \"QVR Evil?file qvback://x \\\"Y\\\" \\\"Y\\\"?" +
             std::string(123 - 29, 'L') + "\"\n",
         {}},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bed for each case, with the printers added directly so that their scripts set
        // only the configuration answer.
        qvemu::UsbPrinterBed bed;
        for (const auto& [product_id, type] : c.printers) {
            qvemu::Script script;
            script.query_response = type;
            std::string why;
            ASSERT_NE(bed.add_printer(product_id, script, qvemu::kUsbVendor, &why), nullptr) << why;
        }
        env_["UMOCKDEV_DIR"] = bed.root_dir();
        const ProcResult r = qvtest::run(listing(c.argv0));
        expect_preloaded(r);
        EXPECT_TRUE(r.exited(0)) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
        for (const std::string& line : c.log) EXPECT_EQ(count_lines(r.err, line), 1) << line;
        // The count covers every printer on the bus, the other brand's included.
        EXPECT_EQ(count_lines(r.err, "ALERT:[usb] find usb device " + std::to_string(c.printers.size())), 1);
    }
}

}  // namespace
