// Waking a sleeping printer through the real backend, started as the
// scheduler starts it for a job, when the printer sits on a network of its
// own: its link is the only way there. The printer lives in a namespace of
// its own, joined to the test's private namespace by a veth pair.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "namespaces.h"
#include "printer_net.h"
#include "process.h"
#include "scheduler_job.h"

namespace {

using qvtest::sh;

const char* const kMac = "aa:bb:cc:dd:ee:05";
const char* const kMagicHex =
    "ffffffffffff"
    "aabbccddee05aabbccddee05aabbccddee05aabbccddee05aabbccddee05aabbccddee05aabbccddee05aabbccddee05"
    "aabbccddee05aabbccddee05aabbccddee05aabbccddee05aabbccddee05aabbccddee05aabbccddee05aabbccddee05";

struct WakeCase {
    const char* name;
    // Networks besides the printer's own (5); a default route goes through
    // the first of them when there is one.
    std::vector<int> other_networks;
    bool default_route;
    // The limited broadcast has no way out without a default route.
    bool limited_fails;
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

class Wake : public testing::TestWithParam<WakeCase> {
protected:
    void SetUp() override { QV_REQUIRE_PRIVATE_NAMESPACES("/tmp", "/var/spool/cups"); }
};

TEST_P(Wake, PacketReachesThePrinterOnItsOwnLink) {
    const WakeCase& c = GetParam();
    std::vector<std::unique_ptr<qvtest::PrinterNet>> others;
    for (int net : c.other_networks) {
        others.push_back(std::make_unique<qvtest::PrinterNet>(net, std::vector<std::string>{}));
        std::string why;
        ASSERT_TRUE(others.back()->connect(&why)) << why;
    }
    qvtest::PrinterNet printer(5, {"--address", "198.18.5.2", "--wake-mac", kMac, "--log", "/dev/stderr"}, QVEMU_PATH,
                               "asleep 198.18.5.2:16002");
    std::string why;
    ASSERT_TRUE(printer.connect(&why)) << why;
    if (c.default_route) {
        ASSERT_EQ(sh("ip route add default via " + others.front()->printer_ip()), 0);
    }
    ASSERT_EQ(sh("ip route show default | grep -q ."), c.default_route ? 0 : 1);

    // A TIFF job: the scheduler's spool file goes to the printer unchanged.
    const std::string uri = std::string("qvback://198.18.5.2/") + kMac;
    ASSERT_TRUE(qvtest::write_file("/var/spool/cups/d00007-001", std::string("II*\0 scan", 9)));
    qvtest::ProcSpec spec = qvtest::scheduler_job(uri, "7", "scan.tif");
    spec.timeout_s = 60;
    const qvtest::ProcResult r = qvtest::run(spec);
    EXPECT_TRUE(r.exited(0)) << r.err;

    EXPECT_EQ(qvtest::lines_with(r.err, "ALERT:[socket connect] wake up device! ").size(), 1u) << r.err;
    const auto packets = qvtest::lines_with(printer.log(), "wake bytes=");
    ASSERT_EQ(packets.size(), 1u) << printer.log();
    EXPECT_EQ(packets[0], std::string("wake bytes=102 hex=") + kMagicHex);
    const auto failed = qvtest::lines_with(r.err, "ALERT:[socket connect] wake-up packet to 255.255.255.255 not sent: ");
    EXPECT_EQ(failed.size(), c.limited_fails ? 1u : 0u) << r.err;
    EXPECT_TRUE(qvtest::lines_with(r.err, "wake-up packet to 198.18.5.255").empty()) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Layouts, Wake,
                         testing::Values(WakeCase{"only_the_printers_link", {}, false, true},
                                         WakeCase{"second_card_without_default_route", {1}, false, true},
                                         WakeCase{"default_route_through_another_network", {1}, true, false}),
                         [](const testing::TestParamInfo<WakeCase>& info) { return info.param.name; });

}  // namespace
