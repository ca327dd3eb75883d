// Both programs reach exactly the same printers: each device URI of the
// table goes through the real backend, as the scheduler starts it, and
// through the reading the printer application uses for its drivers and
// devices. A refused URI sends nothing and says why; an accepted one is
// connected to.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures.h"
#include "job/device.h"
#include "namespaces.h"
#include "output.h"
#include "printer_fixture.h"
#include "process.h"
#include "scheduler_job.h"

namespace {

using qvtest::ProcResult;
using qvtest::ProcSpec;

struct UriCase {
    const char* uri;
    bool accepted;
    bool reaches_the_printer;  // the fake printer listens on 127.0.0.1
};

TEST(DeviceUrisInBothPrograms, TheBackendAcceptsWhatTheApplicationAccepts) {
    QV_REQUIRE_PRIVATE_NAMESPACES("/tmp");
    qvemu::Script script;
    script.states = {"FINISHED"};
    qvtest::PrinterFixture printer;
    ASSERT_NO_FATAL_FAILURE(printer.start(script));
    const std::string dir = qvtest::make_temp_dir("uris");
    const std::string document = dir + "/one.pdf";
    ASSERT_TRUE(qvtest::make_pdf(document, 1));

    const UriCase cases[] = {
        {"qvback://127.0.0.1", true, true},
        {"jnback://127.0.0.1", true, true},
        {"qvback://198.18.0.9", true, false},
        {"qvback://localhost", true, true},
        {"qvback://127.0.0.1/", true, true},
        {"qvback://printer.invalid", true, false},
        {"qvback://usb_jn_printer/614", false, false},
        {"jnback://usb_jn_printer/562", false, false},
        {"qvback://printer_example", false, false},
        {"qvback://127.0.0.1:16002", false, false},
        {"qvback://127.0.0.256", false, false},
        {"qvback://127.0.0.1/aa:bb", false, false},
        {"qvback://usb_qvr_printer/", false, false},
        {"qvback://usb_qvr_printer/70000", false, false},
        {"qvback://x/usb_qvr_printer/561", false, false},
        {"socket://127.0.0.1", false, false},
        {"QVBACK://127.0.0.1", false, false},
    };
    int id = 900;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(qvjob::parse_device_uri(c.uri).has_value(), c.accepted) << "the printer application's reading";

        const size_t sent_before = printer->core().requests().size();
        ProcSpec spec = qvtest::scheduler_job(c.uri, std::to_string(id++), "one.pdf");
        spec.argv.push_back(document);
        spec.timeout_s = 60;
        const ProcResult r = qvtest::run(spec);
        const bool refused = !qvtest::lines_with(r.err, "ALERT: alert qvback [HNV] unusable device URI ").empty();
        EXPECT_EQ(refused, !c.accepted) << r.err;
        if (c.reaches_the_printer) {
            EXPECT_TRUE(r.exited(0)) << r.err;
            EXPECT_EQ(printer->core().requests().size(), sent_before + 2) << "the job and one state query";
        } else {
            EXPECT_TRUE(r.exited(1)) << "a printer that cannot be reached: " << r.err;
            EXPECT_EQ(printer->core().requests().size(), sent_before);
        }
    }
    printer.stop();
}

}  // namespace
