// Listing mode end to end: the real backend, started as the scheduler starts
// it (no arguments), in a private network namespace joined by veth pairs to
// one namespace per fake printer. Nothing here can reach the host's network.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "namespaces.h"
#include "output.h"
#include "usb_printer.h"
#include "process.h"

namespace {

using qvtest::sh;

const char* const kUnshare = "/usr/bin/unshare";
const char* const kNsenter = "/usr/bin/nsenter";

std::string subnet(int net) { return "198.18." + std::to_string(net) + "."; }

bool link_up(const std::string& name, double timeout_s) {
    const double end = qvtest::now_s() + timeout_s;
    while (qvtest::now_s() < end) {
        if (sh("ip -o link show " + name + " | grep -q LOWER_UP") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One fake printer in a network namespace of its own, on network `net`
// (198.18.net.0/24: the backend side is .1, the printer .2), joined to the
// test's namespace by the veth pair qvb<net>/qvp<net>. Everything goes when
// the object goes: the printer is killed, its namespace and the pair with it.
class PrinterNet {
public:
    PrinterNet(int net, std::vector<std::string> emulator_args) : net_(net) {
        std::vector<std::string> argv = {"unshare", "--net", "--", QVDISCOVERY_EMU_PATH};
        argv.insert(argv.end(), emulator_args.begin(), emulator_args.end());
        qvtest::ProcSpec spec;
        spec.exe = kUnshare;
        spec.argv = argv;
        spec.timeout_s = 120;
        started_ = printer_.start(spec);
    }
    ~PrinterNet() {
        sh("ip link del " + backend_link() + " 2>/dev/null");
        // The Child kills the printer; its namespace dies with it.
    }
    PrinterNet(const PrinterNet&) = delete;
    PrinterNet& operator=(const PrinterNet&) = delete;

    // Wires the network; false with the reason when any step fails.
    bool connect(std::string* why) {
        if (!started_ || !printer_.wait_for_err("listening on", 10)) {
            *why = "fake printer did not start: " + printer_.err_so_far();
            return false;
        }
        const std::string pid = std::to_string(printer_.pid());
        const std::string ours = backend_link(), theirs = "qvp" + std::to_string(net_);
        if (sh("ip link add " + ours + " type veth peer name " + theirs + " netns " + pid) != 0 ||
            sh("ip addr add " + backend_ip() + "/24 brd + dev " + ours) != 0 ||
            sh("ip link set " + ours + " up") != 0 ||
            sh(std::string(kNsenter) + " -t " + pid + " -n sh -c 'ip addr add " + printer_ip() +
               "/24 brd + dev " + theirs + " && ip link set " + theirs + " up'") != 0) {
            *why = "wiring network " + std::to_string(net_) + " failed";
            return false;
        }
        if (!link_up(ours, 5)) {
            *why = ours + " has no carrier";
            return false;
        }
        return true;
    }

    std::string backend_link() const { return "qvb" + std::to_string(net_); }
    std::string backend_ip() const { return subnet(net_) + "1"; }
    std::string printer_ip() const { return subnet(net_) + "2"; }
    // The printer's log: one "probe from ..." line per probe it received.
    std::string log() const { return printer_.err_so_far(); }
    std::vector<std::string> probes() const { return qvtest::lines_with(log(), "probe from"); }

private:
    int net_;
    qvtest::Child printer_;
    bool started_ = false;
};

// Address pairs inside the test's namespace with IPv4 addresses but no
// broadcast address: seen by the interface query, probed on by nobody.
class QuietLinks {
public:
    QuietLinks(int first, int pairs) : first_(first), pairs_(pairs) {}
    ~QuietLinks() {
        for (int i = 0; i < pairs_; ++i) sh("ip link del " + name(i, 'a') + " 2>/dev/null");
    }
    QuietLinks(const QuietLinks&) = delete;
    QuietLinks& operator=(const QuietLinks&) = delete;

    bool create() {
        std::string batch;
        for (int i = 0; i < pairs_; ++i) {
            const std::string net = subnet(first_ + i);
            batch += "link add " + name(i, 'a') + " type veth peer name " + name(i, 'b') + "\n";
            batch += "addr add " + net + "1/24 dev " + name(i, 'a') + "\n";
            batch += "addr add " + net + "2/24 dev " + name(i, 'b') + "\n";
        }
        const std::string path = qvtest::make_temp_dir("links") + "/batch";
        return qvtest::write_file(path, batch) && sh("ip -batch " + path) == 0;
    }

private:
    std::string name(int i, char end) const { return "qvq" + std::to_string(first_ + i) + end; }
    int first_, pairs_;
};

qvtest::ProcResult run_listing(const std::string& argv0) {
    qvtest::ProcSpec spec;
    spec.exe = QVBACK_PATH;
    spec.argv = {argv0};
    spec.env = {{"DEVICE_URI", std::nullopt}, {"PPD", std::nullopt}};
    spec.timeout_s = 90;
    auto result = qvtest::run(spec);
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::cout << "[ timing ] " << info->test_suite_name() << "." << info->name() << ": listing took "
              << result.seconds << " s\n";
    return result;
}

std::vector<std::string> device_lines(const std::string& out) {
    std::vector<std::string> lines;
    for (const auto& line : qvtest::split_lines(out))
        if (line.rfind("recvBuf=", 0) != 0) lines.push_back(line);
    return lines;
}

class Listing : public testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PRIVATE_NAMESPACES("/tmp");
        std::string why;
        ASSERT_TRUE(qvtest::hide_host_usb(&why)) << why;
    }

    // Starts printers and wires their networks; fails the test on error.
    void add_printer(int net, std::vector<std::string> args) {
        printers_.push_back(std::make_unique<PrinterNet>(net, std::move(args)));
        std::string why;
        ASSERT_TRUE(printers_.back()->connect(&why)) << why;
    }

    std::vector<std::unique_ptr<PrinterNet>> printers_;
};

// --- brands -----------------------------------------------------------------

struct BrandCase {
    const char* name;
    const char* argv0;
    const char* probe;  // the brand word on the wire
    const char* reply;
    const char* expected_out;
};

void PrintTo(const BrandCase& c, std::ostream* os) { *os << c.name; }

class ListingBrand : public Listing, public testing::WithParamInterface<BrandCase> {};

TEST_P(ListingBrand, OnePrinterGivesOneDeviceLine) {
    const BrandCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(add_printer(1, {"--reply", c.reply}));

    auto r = run_listing(c.argv0);
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, c.expected_out);

    // The probe carried the brand word alone, from the backend's own address
    // on that network and the discovery port.
    const auto probes = printers_[0]->probes();
    ASSERT_EQ(probes.size(), 1u) << printers_[0]->log();
    EXPECT_NE(probes[0].find("probe from 198.18.1.1:15999 \"" + std::string(c.probe) + "\" (" +
                             std::to_string(strlen(c.probe)) + " bytes)"),
              std::string::npos)
        << probes[0];

    const auto err = qvtest::split_lines(r.err);
    const std::vector<std::string> expected_err = {
        "ALERT: [find printer]  ",
        "ALERT:[find printer network] begin： ",
        "ALERT:[brd_address] 198.18.1.255",
        "ALERT:[find printer network] send " + std::string(c.probe),
        "ALERT:[find printer network] recvBuf: ",  // the reply
        "ALERT:[find printer network] recvBuf: ",  // the quiet end
    };
    std::vector<std::string> network_err;
    for (const auto& line : err)
        if (line.find("find printer") != std::string::npos || line.find("brd_address") != std::string::npos)
            network_err.push_back(line);
    EXPECT_EQ(network_err, expected_err) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Brands, ListingBrand,
    testing::Values(
        BrandCase{"first", "qvback", "Quorvanta", "Quorvanta.QV-M100 Series.aa:bb:cc:dd:ee:01",
                  "recvBuf=Quorvanta.QV-M100 Series.aa:bb:cc:dd:ee:01\n"
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:01 \"QVR QV-M100 Series\" \"QVR QV-M100 "
                  "Series\"\n"},
        BrandCase{"second", "/usr/lib/cups/backend/jnback", "JN", "JN.JN P2 Laser.AA-BB-CC-DD-EE-02",
                  "recvBuf=JN.JN P2 Laser.AA-BB-CC-DD-EE-02\n"
                  "file jnback://198.18.1.2/AA-BB-CC-DD-EE-02 \"JN JN P2 Laser\" \"JN JN P2 Laser\"\n"}),
    [](const testing::TestParamInfo<BrandCase>& info) { return info.param.name; });

// --- what a printer sends back ------------------------------------------------

struct ReplyCase {
    const char* name;
    std::vector<std::string> emulator_args;
    std::string expected_out;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ListingReply : public Listing, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ListingReply, RepliesBecomeDeviceLines) {
    const ReplyCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(add_printer(1, c.emulator_args));
    auto r = run_listing("qvback");
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, c.expected_out) << r.err;
}

const std::string k100(100, 'D');

std::string hex(const std::string& bytes) {
    std::string text;
    char pair[3];
    for (unsigned char c : bytes) {
        snprintf(pair, sizeof pair, "%02x", c);
        text += pair;
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ListingReply,
    testing::Values(
        // Printed, never listed: the other brand, the brand word without its
        // '.', binary noise, a lone brand word.
        ReplyCase{"not_ours",
                  {"--reply", "JN.JN P2.aa:bb:cc:dd:ee:03", "--reply", "QuorvantaX.Model.aa:bb:cc:dd:ee:03",
                   "--reply-hex", "ff fe 80 41", "--reply", "Quorvanta"},
                  "recvBuf=JN.JN P2.aa:bb:cc:dd:ee:03\n"
                  "recvBuf=QuorvantaX.Model.aa:bb:cc:dd:ee:03\n"
                  "recvBuf=\xff\xfe\x80"
                  "A\n"
                  "recvBuf=Quorvanta\n"},
        // Two fields: the source address alone is the key; later fields
        // beyond the third are ignored.
        ReplyCase{"field_counts",
                  {"--reply", "Quorvanta.Two Field", "--reply", "Quorvanta.Model.aa:bb:cc:dd:ee:04.extra.more"},
                  "recvBuf=Quorvanta.Two Field\n"
                  "recvBuf=Quorvanta.Model.aa:bb:cc:dd:ee:04.extra.more\n"
                  "file qvback://198.18.1.2 \"QVR Two Field\" \"QVR Two Field\"\n"
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:04 \"QVR Model\" \"QVR Model\"\n"},
        // A second answer under the same key replaces the first; a trailing
        // '.' adds no empty field, so this is a two-field reply.
        ReplyCase{"later_answer_wins",
                  {"--reply", "Quorvanta.First", "--reply", "Quorvanta.Second."},
                  "recvBuf=Quorvanta.First\n"
                  "recvBuf=Quorvanta.Second.\n"
                  "file qvback://198.18.1.2 \"QVR Second\" \"QVR Second\"\n"},
        ReplyCase{"same_answer_twice",
                  {"--reply", "Quorvanta.Twice.aa:bb:cc:dd:ee:05", "--repeat", "2"},
                  "recvBuf=Quorvanta.Twice.aa:bb:cc:dd:ee:05\n"
                  "recvBuf=Quorvanta.Twice.aa:bb:cc:dd:ee:05\n"
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:05 \"QVR Twice\" \"QVR Twice\"\n"},
        // 128 bytes exactly fill the buffer; longer ones are cut to 128; text
        // ends at a zero byte.
        ReplyCase{"length_bounds",
                  {"--reply", "Quorvanta." + k100 + ".aa:bb:cc:dd:ee:06", "--reply",
                   "Quorvanta." + k100 + ".aa:bb:cc:dd:ee:07-and-what-does-not-fit", "--reply-hex",
                   hex(std::string("Quorvanta.Cut\0.aa:bb:cc:dd:ee:08", 32))},
                  "recvBuf=Quorvanta." + k100 + ".aa:bb:cc:dd:ee:06\n"
                  "recvBuf=Quorvanta." + k100 + ".aa:bb:cc:dd:ee:07\n"
                  "recvBuf=Quorvanta.Cut\n"
                  "file qvback://198.18.1.2 \"QVR Cut\" \"QVR Cut\"\n"
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:06 \"QVR " + k100 + "\" \"QVR " + k100 + "\"\n"
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:07 \"QVR " + k100 + "\" \"QVR " + k100 + "\"\n"},
        // A datagram cannot add lines of its own to the listing, nor end a
        // quoted field early.
        ReplyCase{"hostile_text",
                  {"--reply", "Quorvanta.Evil\nfile qvback://evil \"QVR X\" \"QVR X\"\r.aa:bb:cc:dd:ee:08"},
                  "recvBuf=Quorvanta.Evil?file qvback://evil \"QVR X\" \"QVR X\"?.aa:bb:cc:dd:ee:08\n"
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:08 \"QVR Evil?file qvback://evil \\\"QVR X\\\" "
                  "\\\"QVR X\\\"?\" \"QVR Evil?file qvback://evil \\\"QVR X\\\" \\\"QVR X\\\"?\"\n"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// --- networks -----------------------------------------------------------------

TEST_F(Listing, NoPrinterLeavesStandardOutputEmpty) {
    ASSERT_NO_FATAL_FAILURE(add_printer(1, {}));  // hears the probe, says nothing
    auto r = run_listing("qvback");
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(printers_[0]->probes().size(), 1u) << printers_[0]->log();
    EXPECT_EQ(qvtest::lines_with(r.err, "ALERT:[find printer network] send ").size(), 1u);
    EXPECT_EQ(qvtest::lines_with(r.err, "ALERT:[find printer network] recvBuf: ").size(), 1u);
    // One quiet network costs the quiet time, not more.
    EXPECT_GE(r.seconds, 1.9);
}

TEST_F(Listing, NoNetworkSendsNothing) {
    auto r = run_listing("qvback");
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(qvtest::lines_with(r.err, "ALERT:[find printer network] begin： ").size(), 1u);
    EXPECT_TRUE(qvtest::lines_with(r.err, "brd_address").empty()) << r.err;
    EXPECT_TRUE(qvtest::lines_with(r.err, "] send ").empty()) << r.err;
}

TEST_F(Listing, TwoNetworksWithAPrinterEach) {
    ASSERT_NO_FATAL_FAILURE(add_printer(1, {"--reply", "Quorvanta.Office A.aa:bb:cc:dd:ee:11"}));
    ASSERT_NO_FATAL_FAILURE(add_printer(2, {"--reply", "Quorvanta.Office B.aa:bb:cc:dd:ee:12"}));
    auto r = run_listing("qvback");
    ASSERT_TRUE(r.exited(0)) << r.err;
    const std::vector<std::string> expected = {
        "file qvback://198.18.1.2/aa:bb:cc:dd:ee:11 \"QVR Office A\" \"QVR Office A\"",
        "file qvback://198.18.2.2/aa:bb:cc:dd:ee:12 \"QVR Office B\" \"QVR Office B\"",
    };
    EXPECT_EQ(device_lines(r.out), expected) << r.out;
    EXPECT_EQ(qvtest::lines_with(r.out, "recvBuf=").size(), 2u);
    EXPECT_EQ(qvtest::lines_with(r.err, "ALERT:[brd_address] ").size(), 2u) << r.err;
    for (int i = 0; i < 2; ++i) {
        const auto probes = printers_[i]->probes();
        ASSERT_EQ(probes.size(), 1u) << printers_[i]->log();
        EXPECT_NE(probes[0].find("from " + printers_[i]->backend_ip() + ":15999 "), std::string::npos)
            << probes[0];
    }
}

// An address without a broadcast address shifts the two address lists
// against each other; each probe must still leave from its own network.
TEST_F(Listing, AddressWithoutBroadcastDoesNotMisdirectTheProbe) {
    ASSERT_NO_FATAL_FAILURE(add_printer(1, {"--reply", "Quorvanta.Shifted.aa:bb:cc:dd:ee:21"}));
    QuietLinks quiet(100, 1);
    ASSERT_TRUE(quiet.create());
    auto r = run_listing("qvback");
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(device_lines(r.out),
              std::vector<std::string>{
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:21 \"QVR Shifted\" \"QVR Shifted\""})
        << r.out;
    const auto probes = printers_[0]->probes();
    ASSERT_EQ(probes.size(), 1u) << printers_[0]->log();
    EXPECT_NE(probes[0].find("from 198.18.1.1:15999 "), std::string::npos) << probes[0];
}

// More addresses than the interface request holds: the first 32 records
// (loopback, network 1, 30 quiet addresses) are used, the rest unseen.
TEST_F(Listing, MoreInterfacesThanTheRequestHolds) {
    ASSERT_NO_FATAL_FAILURE(add_printer(1, {"--reply", "Quorvanta.Early.aa:bb:cc:dd:ee:31"}));
    QuietLinks quiet(100, 15);
    ASSERT_TRUE(quiet.create());
    ASSERT_NO_FATAL_FAILURE(add_printer(2, {"--reply", "Quorvanta.Late.aa:bb:cc:dd:ee:32"}));
    ASSERT_EQ(sh("test $(ip -o -4 addr | wc -l) -eq 33"), 0);

    auto r = run_listing("qvback");
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(device_lines(r.out),
              std::vector<std::string>{"file qvback://198.18.1.2/aa:bb:cc:dd:ee:31 \"QVR Early\" \"QVR Early\""})
        << r.out;
    EXPECT_EQ(qvtest::lines_with(r.err, "ALERT:[brd_address] ").size(), 1u) << r.err;
    EXPECT_TRUE(printers_[1]->probes().empty()) << printers_[1]->log();
}

// A sender that never pauses cannot keep the listing going for ever.
TEST_F(Listing, EndlessAnswersAreCutOff) {
    std::vector<std::string> args;
    for (int i = 0; i < 40; ++i) args.insert(args.end(), {"--reply", "Quorvanta.Chatty.aa:bb:cc:dd:ee:41"});
    // One answer every 200 ms for 8 s, well past the per-network limit.
    args.insert(args.end(), {"--repeat", "1", "--pace-ms", "200"});
    ASSERT_NO_FATAL_FAILURE(add_printer(1, args));
    auto r = run_listing("qvback");
    ASSERT_TRUE(r.exited(0)) << r.err;
    // Uncut, all 40 answers would arrive and the listing would take 10 s.
    EXPECT_LT(qvtest::lines_with(r.out, "recvBuf=").size(), 40u);
    EXPECT_LT(r.seconds, 9.5);
    EXPECT_EQ(device_lines(r.out),
              std::vector<std::string>{
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:41 \"QVR Chatty\" \"QVR Chatty\""});
}

}  // namespace

namespace {

// A printer reachable both ways answers the network probe and sits on the
// (emulated) USB bus: the listing names it twice, once per address.
TEST_F(Listing, PrinterOnNetworkAndUsbIsListedTwice) {
    ASSERT_NO_FATAL_FAILURE(add_printer(1, {"--reply", "Quorvanta.HTZ-K582PRW.aa:bb:cc:dd:ee:01"}));
    qvemu::UsbPrinterBed bed;
    ASSERT_TRUE(bed.ok());
    qvemu::Script script;
    script.query_response = "Quorvanta.HTZ-K582PRW";
    std::string why;
    ASSERT_NE(bed.add_printer(561, script, qvemu::kUsbVendor, &why), nullptr) << why;
    ASSERT_FALSE(qvemu::preload_library().empty()) << "umockdev preload library missing";

    qvtest::ProcSpec spec;
    spec.exe = QVBACK_PATH;
    spec.argv = {"qvback"};
    spec.env = {{"DEVICE_URI", std::nullopt}, {"PPD", std::nullopt}, {"UMOCKDEV_DIR", bed.root_dir()}};
    for (const auto& [name, value] : qvemu::preload_env()) spec.env[name] = value;
    spec.timeout_s = 90;
    auto r = qvtest::run(spec);
    ASSERT_TRUE(r.exited(0)) << r.err;
    // The USB half really ran against the emulated bus, not the host's.
    EXPECT_NE(r.err.find("ALERT:[usb] find usb device 1"), std::string::npos) << r.err;
    EXPECT_EQ(qvtest::lines_with(r.out, "file "),
              (std::vector<std::string>{
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:01 \"QVR HTZ-K582PRW\" \"QVR HTZ-K582PRW\"",
                  "file qvback://usb_qvr_printer/561 \"QVR HTZ-K582PRW\" \"QVR HTZ-K582PRW\""}))
        << r.out;
}

}  // namespace
