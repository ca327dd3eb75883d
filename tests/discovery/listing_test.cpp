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
#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "namespaces.h"
#include "output.h"
#include "printer_net.h"
#include "process.h"
#include "scheduler_job.h"
#include "usb_bed.h"

namespace {

using qvtest::PrinterNet;
using qvtest::sh;
using qvtest::subnet;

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

// Every device line: the class, a URI without spaces or quotes, and the same
// quoted text twice.
const std::regex kDeviceLine(
    R"re(file (qvback|jnback)://[A-Za-z0-9._:/-]+ "((?:[^"\\\x00-\x1f]|\\.)*)" "\2")re");

// Standard output is what the scheduler parses: device lines and nothing
// else.
void expect_only_device_lines(const std::string& out) {
    for (const auto& line : qvtest::split_lines(out))
        EXPECT_TRUE(std::regex_match(line, kDeviceLine)) << "not a device line: " << line;
}

qvtest::ProcResult run_listing(const std::string& argv0) {
    qvtest::ProcSpec spec = qvtest::scheduler_listing(argv0);
    spec.timeout_s = 90;
    auto result = qvtest::run(spec);
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::cout << "[ timing ] " << info->test_suite_name() << "." << info->name() << ": listing took "
              << result.seconds << " s\n";
    expect_only_device_lines(result.out);
    return result;
}

std::vector<std::string> device_lines(const std::string& out) { return qvtest::split_lines(out); }

// The received datagrams as the log shows them.
std::vector<std::string> received(const std::string& err) {
    std::vector<std::string> lines;
    for (const auto& line : qvtest::split_lines(err))
        if (line.rfind("recvBuf=", 0) == 0) lines.push_back(line);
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
    void add_printer(int net, std::vector<std::string> args, const std::vector<std::string>& first_addresses = {}) {
        printers_.push_back(std::make_unique<PrinterNet>(net, std::move(args)));
        std::string why;
        ASSERT_TRUE(printers_.back()->connect(&why, first_addresses)) << why;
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
    EXPECT_EQ(received(r.err), std::vector<std::string>{"recvBuf=" + std::string(c.reply)}) << r.err;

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
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:01 \"QVR QV-M100 Series\" \"QVR QV-M100 "
                  "Series\"\n"},
        BrandCase{"second", "/usr/lib/cups/backend/jnback", "JN", "JN.JN P2 Laser.AA-BB-CC-DD-EE-02",
                  "file jnback://198.18.1.2/AA-BB-CC-DD-EE-02 \"JN JN P2 Laser\" \"JN JN P2 Laser\"\n"}),
    [](const testing::TestParamInfo<BrandCase>& info) { return info.param.name; });

// --- what a printer sends back ------------------------------------------------

struct ReplyCase {
    const char* name;
    std::vector<std::string> emulator_args;
    std::string expected_out;
    std::vector<std::string> expected_log;  // the datagrams as logged on standard error
    std::vector<std::string> alerts = {};   // lines that must be on standard error
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ListingReply : public Listing, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ListingReply, RepliesBecomeDeviceLines) {
    const ReplyCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(add_printer(1, c.emulator_args));
    auto r = run_listing("qvback");
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, c.expected_out) << r.err;
    EXPECT_EQ(received(r.err), c.expected_log) << r.err;
    for (const auto& alert : c.alerts) EXPECT_EQ(qvtest::lines_with(r.err, alert).size(), 1u) << alert << "\n" << r.err;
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
        // Logged, never listed: the other brand, the brand word without its
        // '.', binary noise, a lone brand word.
        ReplyCase{"not_ours",
                  {"--reply", "JN.JN P2.aa:bb:cc:dd:ee:03", "--reply", "QuorvantaX.Model.aa:bb:cc:dd:ee:03",
                   "--reply-hex", "ff fe 80 41", "--reply", "Quorvanta"},
                  "",
                  {"recvBuf=JN.JN P2.aa:bb:cc:dd:ee:03", "recvBuf=QuorvantaX.Model.aa:bb:cc:dd:ee:03",
                   "recvBuf=\xff\xfe\x80"
                   "A",
                   "recvBuf=Quorvanta"}},
        // Two fields: the source address alone is the key; later fields
        // beyond the third are ignored.
        ReplyCase{"field_counts",
                  {"--reply", "Quorvanta.Two Field", "--reply", "Quorvanta.Model.aa:bb:cc:dd:ee:04.extra.more"},
                  "file qvback://198.18.1.2 \"QVR Two Field\" \"QVR Two Field\"\n"
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:04 \"QVR Model\" \"QVR Model\"\n",
                  {"recvBuf=Quorvanta.Two Field", "recvBuf=Quorvanta.Model.aa:bb:cc:dd:ee:04.extra.more"}},
        // A second answer under the same key replaces the first; a trailing
        // '.' adds no empty field, so this is a two-field reply.
        ReplyCase{"later_answer_wins",
                  {"--reply", "Quorvanta.First", "--reply", "Quorvanta.Second."},
                  "file qvback://198.18.1.2 \"QVR Second\" \"QVR Second\"\n",
                  {"recvBuf=Quorvanta.First", "recvBuf=Quorvanta.Second."}},
        ReplyCase{"same_answer_twice",
                  {"--reply", "Quorvanta.Twice.aa:bb:cc:dd:ee:05", "--repeat", "2"},
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:05 \"QVR Twice\" \"QVR Twice\"\n",
                  {"recvBuf=Quorvanta.Twice.aa:bb:cc:dd:ee:05", "recvBuf=Quorvanta.Twice.aa:bb:cc:dd:ee:05"}},
        // 128 bytes exactly fill the buffer; longer ones are cut to 128; text
        // ends at a zero byte.
        ReplyCase{"length_bounds",
                  {"--reply", "Quorvanta." + k100 + ".aa:bb:cc:dd:ee:06", "--reply",
                   "Quorvanta." + k100 + ".aa:bb:cc:dd:ee:07-and-what-does-not-fit", "--reply-hex",
                   hex(std::string("Quorvanta.Cut\0.aa:bb:cc:dd:ee:08", 32))},
                  "file qvback://198.18.1.2 \"QVR Cut\" \"QVR Cut\"\n"
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:06 \"QVR " + k100 + "\" \"QVR " + k100 + "\"\n"
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:07 \"QVR " + k100 + "\" \"QVR " + k100 + "\"\n",
                  {"recvBuf=Quorvanta." + k100 + ".aa:bb:cc:dd:ee:06",
                   "recvBuf=Quorvanta." + k100 + ".aa:bb:cc:dd:ee:07", "recvBuf=Quorvanta.Cut"}},
        // A datagram cannot add lines of its own to the listing, nor end a
        // quoted field early.
        ReplyCase{"hostile_text",
                  {"--reply", "Quorvanta.Evil\nfile qvback://evil \"QVR X\" \"QVR X\"\r.aa:bb:cc:dd:ee:08"},
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:08 \"QVR Evil?file qvback://evil \\\"QVR X\\\" "
                  "\\\"QVR X\\\"?\" \"QVR Evil?file qvback://evil \\\"QVR X\\\" \\\"QVR X\\\"?\"\n",
                  {"recvBuf=Quorvanta.Evil?file qvback://evil \"QVR X\" \"QVR X\"?.aa:bb:cc:dd:ee:08"}},
        // Shaped like a whole device line of some other backend: only logged.
        ReplyCase{"device_line_shaped",
                  {"--reply", "x ipp://HOST/ipp/print \"Name\" \"Name\"", "--reply",
                   "file qvback://192.0.2.66 \"QVR Fake\" \"QVR Fake\"\nQuorvanta.X"},
                  "",
                  {"recvBuf=x ipp://HOST/ipp/print \"Name\" \"Name\"",
                   "recvBuf=file qvback://192.0.2.66 \"QVR Fake\" \"QVR Fake\"?Quorvanta.X"}},
        // A third field that is no hardware address never reaches the URI:
        // the printer is listed under its address alone, and the log says why.
        ReplyCase{"third_field_not_an_address",
                  {"--reply", "Quorvanta.M.aa \"Fake Make\" \"Fake Info\""},
                  "file qvback://198.18.1.2 \"QVR M\" \"QVR M\"\n",
                  {"recvBuf=Quorvanta.M.aa \"Fake Make\" \"Fake Info\""},
                  {"ALERT:[find printer network] unusable hardware address from 198.18.1.2: aa \"Fake Make\" "
                   "\"Fake Info\""}},
        // Whitespace around the hardware address is trimmed; a short one or
        // one with other separators is refused.
        ReplyCase{"hardware_address_forms",
                  {"--reply", "Quorvanta.Crlf.aa:bb:cc:dd:ee:10\r\n", "--reply",
                   "Quorvanta.Spaces.  AA-BB-CC-DD-EE-11 ", "--reply", "Quorvanta.Short.aa:bb:cc:dd:ee",
                   "--reply", "Quorvanta.Slashes.aa/bb/cc/dd/ee/12"},
                  "file qvback://198.18.1.2 \"QVR Slashes\" \"QVR Slashes\"\n"
                  "file qvback://198.18.1.2/AA-BB-CC-DD-EE-11 \"QVR Spaces\" \"QVR Spaces\"\n"
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:10 \"QVR Crlf\" \"QVR Crlf\"\n",
                  {"recvBuf=Quorvanta.Crlf.aa:bb:cc:dd:ee:10??", "recvBuf=Quorvanta.Spaces.  AA-BB-CC-DD-EE-11 ",
                   "recvBuf=Quorvanta.Short.aa:bb:cc:dd:ee", "recvBuf=Quorvanta.Slashes.aa/bb/cc/dd/ee/12"},
                  {"ALERT:[find printer network] unusable hardware address from 198.18.1.2: aa:bb:cc:dd:ee",
                   "ALERT:[find printer network] unusable hardware address from 198.18.1.2: aa/bb/cc/dd/ee/12"}},
        // Quotes and backslashes are escaped; bytes that are no UTF-8 are
        // masked.
        ReplyCase{"quotes_and_bytes",
                  {"--reply-hex", hex("Quorvanta.Say \"hi\\\" caf\xe9 \xe2\x82\xac.aa:bb:cc:dd:ee:13")},
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:13 \"QVR Say \\\"hi\\\\\\\" caf? \xe2\x82\xac\" "
                  "\"QVR Say \\\"hi\\\\\\\" caf? \xe2\x82\xac\"\n",
                  {"recvBuf=Quorvanta.Say \"hi\\\" caf\xe9 \xe2\x82\xac.aa:bb:cc:dd:ee:13"}}),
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
    EXPECT_EQ(received(r.err).size(), 2u);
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

// A second subnet on one link: the link's first address belongs to another
// network, the printer sits on the second. Each address is probed once,
// from itself, to its own broadcast address.
TEST_F(Listing, SecondSubnetOnOneLinkIsProbed) {
    ASSERT_NO_FATAL_FAILURE(
        add_printer(1, {"--reply", "Quorvanta.Second Subnet.aa:bb:cc:dd:ee:51"}, {"198.18.9.1/24"}));
    auto r = run_listing("qvback");
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(device_lines(r.out),
              std::vector<std::string>{
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:51 \"QVR Second Subnet\" \"QVR Second Subnet\""})
        << r.err;
    auto broadcasts = qvtest::lines_with(r.err, "ALERT:[brd_address] ");
    std::sort(broadcasts.begin(), broadcasts.end());
    EXPECT_EQ(broadcasts, (std::vector<std::string>{"ALERT:[brd_address] 198.18.1.255",
                                                    "ALERT:[brd_address] 198.18.9.255"}));
    EXPECT_EQ(qvtest::lines_with(r.err, "ALERT:[find printer network] send ").size(), 2u) << r.err;
    const auto probes = printers_[0]->probes();
    ASSERT_EQ(probes.size(), 1u) << printers_[0]->log();
    EXPECT_NE(probes[0].find("from 198.18.1.1:15999 "), std::string::npos) << probes[0];
}

// Many networks, a printer on each: every probe goes out before anything is
// listened for, every printer is listed, in address order.
TEST_F(Listing, ManyNetworksAreProbedAtOnce) {
    const int kNetworks = 8;
    std::vector<std::string> expected;
    for (int net = 1; net <= kNetworks; ++net) {
        const std::string mac = "aa:bb:cc:dd:ee:" + std::to_string(60 + net);
        ASSERT_NO_FATAL_FAILURE(add_printer(net, {"--reply", "Quorvanta.Net " + std::to_string(net) + "." + mac}));
        expected.push_back("file qvback://" + subnet(net) + "2/" + mac + " \"QVR Net " + std::to_string(net) +
                           "\" \"QVR Net " + std::to_string(net) + "\"");
    }
    auto r = run_listing("qvback");
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(device_lines(r.out), expected);
    const auto err = qvtest::split_lines(r.err);
    const auto first_receive = std::find(err.begin(), err.end(), "ALERT:[find printer network] recvBuf: ");
    EXPECT_EQ(std::count(err.begin(), first_receive, "ALERT:[find printer network] send Quorvanta"), kNetworks)
        << r.err;
    EXPECT_EQ(qvtest::lines_with(r.err, "ALERT:[find printer network] recvBuf: ").size(), 2u * kNetworks);
    for (const auto& printer : printers_) EXPECT_EQ(printer->probes().size(), 1u) << printer->log();
}

// Seventy printers on one network, answering in the reverse of their key
// order: every one is listed, in key order.
TEST_F(Listing, SeventyPrintersOnOneNetworkAreAllListed) {
    std::vector<std::string> args;
    std::vector<std::string> expected;
    for (int i = 69; i >= 0; --i) {
        char mac[18];
        snprintf(mac, sizeof mac, "aa:bb:cc:dd:%02x:%02x", i / 256, i % 256);
        args.insert(args.end(), {"--reply", std::string("Quorvanta.Office ") + std::to_string(i) + "." + mac});
    }
    for (int i = 0; i < 70; ++i) {
        char mac[18];
        snprintf(mac, sizeof mac, "aa:bb:cc:dd:%02x:%02x", i / 256, i % 256);
        const std::string name = "QVR Office " + std::to_string(i);
        expected.push_back("file qvback://198.18.1.2/" + std::string(mac) + " \"" + name + "\" \"" + name + "\"");
    }
    ASSERT_NO_FATAL_FAILURE(add_printer(1, args));
    auto r = run_listing("qvback");
    ASSERT_TRUE(r.exited(0)) << r.err;
    expect_only_device_lines(r.out);
    const auto lines = device_lines(r.out);
    ASSERT_EQ(lines.size(), expected.size()) << r.out;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
    EXPECT_TRUE(qvtest::lines_with(r.err, "too many printers").empty()) << r.err;
}

// The scheduler starts both backends at the same moment for one device
// search. Each printer answers every probe, to the port it came from.
// Only one of the two can have the discovery port on a network; the other
// probes from a free port of the same address, and both lists are whole.
TEST_F(Listing, BothBrandsListedAtTheSameMoment) {
    ASSERT_NO_FATAL_FAILURE(add_printer(1, {"--reply", "Quorvanta.QV Office.aa:bb:cc:dd:ee:71"}));
    ASSERT_NO_FATAL_FAILURE(add_printer(2, {"--reply", "JN.JN Office.aa:bb:cc:dd:ee:72"}));
    ASSERT_NO_FATAL_FAILURE(
        add_printer(3, {"--reply", "JN.JN Both.aa:bb:cc:dd:ee:73", "--reply", "Quorvanta.QV Both.aa:bb:cc:dd:ee:73"}));

    qvtest::Child backends[2];
    const char* const names[2] = {"qvback", "/usr/lib/cups/backend/jnback"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(backends[i].start(qvtest::scheduler_listing(names[i])));
    }
    const qvtest::ProcResult qv = backends[0].wait(), jn = backends[1].wait();
    ASSERT_TRUE(qv.exited(0)) << qv.err;
    ASSERT_TRUE(jn.exited(0)) << jn.err;
    expect_only_device_lines(qv.out);
    expect_only_device_lines(jn.out);
    EXPECT_EQ(device_lines(qv.out),
              (std::vector<std::string>{
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:71 \"QVR QV Office\" \"QVR QV Office\"",
                  "file qvback://198.18.3.2/aa:bb:cc:dd:ee:73 \"QVR QV Both\" \"QVR QV Both\""}))
        << qv.err;
    EXPECT_EQ(device_lines(jn.out),
              (std::vector<std::string>{
                  "file jnback://198.18.2.2/aa:bb:cc:dd:ee:72 \"JN JN Office\" \"JN JN Office\"",
                  "file jnback://198.18.3.2/aa:bb:cc:dd:ee:73 \"JN JN Both\" \"JN JN Both\""}))
        << jn.err;
    for (const auto& printer : printers_) {
        const auto probes = printer->probes();
        ASSERT_EQ(probes.size(), 2u) << printer->log();
        std::cout << "[ ports ] " << probes[0] << "\n[ ports ] " << probes[1] << "\n";
        EXPECT_EQ(qvtest::lines_with(printer->log(), "from " + printer->backend_ip() + ":").size(), 2u);
    }
}

// A USB printer that never takes the configuration query (its OUT endpoint
// stalls) costs a bounded time; the network printer is on standard output
// before the USB search starts, and the other USB printer is still found.
TEST_F(Listing, StalledUsbPrinterCannotHideTheOthers) {
    ASSERT_NO_FATAL_FAILURE(add_printer(1, {"--reply", "Quorvanta.On The Net.aa:bb:cc:dd:ee:81"}));
    qvemu::UsbPrinterBed bed;
    ASSERT_TRUE(bed.ok());
    ASSERT_FALSE(qvemu::preload_library().empty()) << "umockdev preload library missing";
    qvemu::Script script;
    script.query_response = "Quorvanta.Stuck";
    qvemu::UsbPrinter* stuck = qvtest::plug(bed, 561, script);
    ASSERT_NE(stuck, nullptr);
    stuck->stall_out(true);
    script.query_response = "Quorvanta.Fine";
    ASSERT_NE(qvtest::plug(bed, 614, script), nullptr);

    qvtest::ProcSpec spec = qvtest::scheduler_listing("qvback");
    std::string why;
    ASSERT_TRUE(qvtest::put_on_bus(spec, &why)) << why;
    qvtest::Child backend;
    ASSERT_TRUE(backend.start(spec));
    // The search has the stuck printer open and its query waiting on the
    // endpoint that takes nothing.
    ASSERT_TRUE(qvtest::wait_until([&] { return stuck->counters().claims >= 1; }, 20)) << backend.err_so_far();
    // While the stuck printer holds the USB search, the network line is out.
    EXPECT_EQ(backend.out_so_far(),
              "file qvback://198.18.1.2/aa:bb:cc:dd:ee:81 \"QVR On The Net\" \"QVR On The Net\"\n");
    const auto r = backend.wait();
    ASSERT_TRUE(r.exited(0)) << r.err;
    expect_only_device_lines(r.out);
    EXPECT_EQ(device_lines(r.out),
              (std::vector<std::string>{
                  "file qvback://198.18.1.2/aa:bb:cc:dd:ee:81 \"QVR On The Net\" \"QVR On The Net\"",
                  "file qvback://usb_qvr_printer/614 \"QVR Fine\" \"QVR Fine\""}));
    EXPECT_EQ(qvtest::lines_with(r.err, "ALERT:[usb] bulk_transfer write error:-7LIBUSB_ERROR_TIMEOUT").size(), 1u)
        << r.err;
    // The query fails, whether the failed write is noticed when sending or
    // only when no answer comes.
    EXPECT_EQ(qvtest::lines_with(r.err, "ALERT:[print]] send error! ").size() +
                  qvtest::lines_with(r.err, "ALERT:[print]] ：错误信息 ").size(),
              1u)
        << r.err;
    EXPECT_EQ(qvtest::lines_with(r.err, "msg_response:[Quorvanta.Stuck]").size(), 0u);
    EXPECT_GE(stuck->counters().discarded, 1);
    // A hang would run into the child's own 60 s limit.
    EXPECT_LT(r.seconds, 10.0);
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
    ASSERT_NE(qvtest::plug(bed, 561, script), nullptr);

    qvtest::ProcSpec spec = qvtest::scheduler_listing("qvback");
    std::string why;
    ASSERT_TRUE(qvtest::put_on_bus(spec, &why)) << why;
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
