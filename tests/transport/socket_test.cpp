// The network client against the fake printer over real TCP, inside the
// test's own network namespace (the wake-up broadcast never leaves it).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "namespaces.h"
#include "output.h"
#include "process.h"
#include "printer_fixture.h"
#include "transport/socket_client.h"

namespace {

// The hardware address a sleeping printer waits for unless a test gives another; the tests write
// it in several textual forms.
const std::array<uint8_t, 6> kMac{0x00, 0x1a, 0x2b, 0xc4, 0xd5, 0xef};

class Socket : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PRIVATE_NAMESPACES("/tmp");
        // Only lo exists here: give the limited broadcast a way onto it so the
        // fake printer hears the wake-up packet. (Already there when several
        // cases share one process.)
        qvtest::sh("ip route add 255.255.255.255/32 dev lo 2>/dev/null");
    }

    // Only a printer started asleep is given a wake address, by default kMac.
    qvemu::TcpPrinter& printer(qvemu::Script script, bool asleep = false,
                               std::array<uint8_t, 6> mac = kMac) {
        qvemu::TcpOptions opts;
        if (asleep) opts.wake_mac = mac;
        printer_.start(script, opts);
        return *printer_;
    }

    qvtest::PrinterFixture printer_;
};

TEST_F(Socket, FirstAttemptConnectsWithoutStateQueryAndCarriesAJob) {
    qvemu::Script script;
    script.states = {"QUEUED", "FINISHED"};
    script.keep_documents = true;
    auto& p = printer(script);
    // 5000 bytes of document, compared byte for byte with what the printer kept.
    std::string doc(5000, 'd');
    std::string path = qvtest::make_temp_dir("job") + "/job.pdf";
    ASSERT_TRUE(qvtest::write_file(path, doc));

    QVTSocketClient c("127.0.0.1");
    qvtest::OutputCapture io;
    double t0 = qvtest::now_s();
    ASSERT_EQ(c.connect_device(), 0);
    // Taking under a second shows that no wake wait or state polling came before the connection.
    EXPECT_LT(qvtest::now_s() - t0, 1.0);
    OptionMap opts{{"print_copies", "1"}, {"pagesize", "A4"}};
    ASSERT_TRUE(c.print_file(path, read_job_settings(opts)));
    std::string id;
    TaskState state;
    ASSERT_TRUE(c.get_print_response(id));
    // This is the task id the printer answers with; the state query then carries it back as JSON
    // in the second request.
    EXPECT_EQ(id, "15");
    ASSERT_TRUE(c.query_print_state(id));
    ASSERT_TRUE(c.get_state_query_response(state));
    // The script's states are answered in turn: first QUEUED, then FINISHED.
    EXPECT_EQ(state.name, "QUEUED");
    ASSERT_TRUE(c.query_print_state(id));
    ASSERT_TRUE(c.get_state_query_response(state));
    EXPECT_EQ(state.name, "FINISHED");
    EXPECT_EQ(c.cancel_print_task(id), 0);
    std::string text;
    EXPECT_EQ(c.get_cancel_response(text), 0);
    EXPECT_EQ(text, "task canceled");
    // Reading err ends the capture, so the client's log stays out of the test output.
    io.err();

    auto reqs = p.core().requests();
    // Print, two state queries and cancel make four requests in all.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].code, 512);  // no machine-state query first
    EXPECT_EQ(reqs[0].doc, doc);
    EXPECT_EQ(reqs[1].json, "{\"TaskId\":\"15\"}");
    EXPECT_EQ(reqs[3].code, 514);
    EXPECT_TRUE(p.core().errors().empty());
    // Without a hardware address in the URI, no wake packet is sent.
    EXPECT_TRUE(p.wake_packets().empty());
}

TEST_F(Socket, WakesASleepingPrinterThenPollsUntilReady) {
    qvemu::Script script;
    // Not ready on the first poll, ready on the second.
    script.can_do_task = {0, 1};
    auto& p = printer(script, /*asleep=*/true);
    qvtest::OutputCapture io;
    // Mixed case and dashes in the address are accepted and logged as written.
    QVTSocketClient c("127.0.0.1/00-1A-2b-C4-d5-EF");
    double t0 = qvtest::now_s();
    EXPECT_EQ(c.connect_device(), 0);
    double took = qvtest::now_s() - t0;
    std::string log = io.err();
    EXPECT_GE(took, 4.0);  // one wake wait, one failed poll
    EXPECT_LT(took, 6.0);
    EXPECT_EQ(qvtest::lines_with(log, "ALERT:[socket connect] wake up device! ").size(), 1u) << log;
    EXPECT_NE(log.find("ALERT:[socket init] mac aaa: 00-1A-2b-C4-d5-EF\n"), std::string::npos);

    auto packets = p.wake_packets();
    ASSERT_EQ(packets.size(), 1u);
    // Six 0xFF bytes followed by the address sixteen times, 102 bytes in all: the Wake-on-LAN
    // magic packet.
    std::string expected(6, '\xFF');
    for (int i = 0; i < 16; ++i) expected += std::string("\x00\x1a\x2b\xc4\xd5\xef", 6);
    EXPECT_EQ(packets[0], expected);
    auto reqs = p.core().requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Two requests of the same code, one for each entry of can_do_task.
    EXPECT_EQ(reqs[0].code, 6);
    EXPECT_EQ(reqs[1].code, 6);
}

TEST_F(Socket, NeverReadyGivesUpAfterTenPolls) {
    qvemu::Script script;
    // The printer never reports itself ready, so the client polls ten times and gives up.
    script.can_do_task = {0};
    auto& p = printer(script, /*asleep=*/true);
    QVTSocketClient c("127.0.0.1/00:1a:2b:c4:d5:ef");
    qvtest::OutputCapture io;
    double t0 = qvtest::now_s();
    EXPECT_EQ(c.connect_device(), -1);
    double took = qvtest::now_s() - t0;
    EXPECT_GE(took, 22.0);
    EXPECT_LT(took, 26.0);
    EXPECT_NE(io.err().find("ALERT:[check machine state] candotask false for long time! \n"), std::string::npos);
    EXPECT_EQ(p.core().request_count(), 10u);
}

TEST_F(Socket, RefusedEveryTimeAfterTwoWakeAttempts) {
    // Asleep for another hardware address: hears the packets, never wakes.
    auto& p = printer(qvemu::Script{}, /*asleep=*/true, {1, 2, 3, 4, 5, 6});
    QVTSocketClient c("127.0.0.1/00:1A:2B:C4:D5:EF");
    qvtest::OutputCapture io;
    double t0 = qvtest::now_s();
    // The printer hears both wake packets but, since it waits for another address, never listens,
    // so no connection is made.
    EXPECT_EQ(c.connect_device(), -1);
    EXPECT_GE(qvtest::now_s() - t0, 4.0);
    std::string log = io.err();
    EXPECT_EQ(qvtest::lines_with(log, "ALERT:[socket connect] wake up device! ").size(), 2u);
    EXPECT_NE(log.find("ALERT:[socket connect] connect devie error! \n"), std::string::npos);
    EXPECT_EQ(p.wake_packets().size(), 2u);
    EXPECT_EQ(p.connections(), 0);
}

TEST_F(Socket, NoHardwareAddressMeansNoWakePacket) {
    auto& p = printer(qvemu::Script{}, /*asleep=*/true);
    QVTSocketClient c("127.0.0.1");
    qvtest::OutputCapture io;
    EXPECT_EQ(c.connect_device(), -1);
    // Both wake attempts are still logged, though there is no address to send a packet to.
    EXPECT_EQ(qvtest::lines_with(io.err(), "wake up device").size(), 2u);
    EXPECT_TRUE(p.wake_packets().empty());
}

TEST_F(Socket, HardwareAddressForms) {
    const unsigned char want[6] = {0x00, 0x1a, 0x2b, 0xc4, 0xd5, 0xef};
    const unsigned char none[6] = {0, 0, 0, 0, 0, 0};
    // Dashes and colons may be mixed and case does not matter; five groups, a non-hex digit or no
    // separators make the address unreadable.
    const std::pair<std::string, bool> cases[] = {
        {"00:1a:2b:c4:d5:ef", true}, {"00:1A:2B:C4:D5:EF", true}, {"00-1a-2b-c4-d5-ef", true},
        {"00-1A:2b-C4:d5-EF", true}, {"00:1a:2b:c4:d5", false},   {"00:1a:2b:c4:d5:eg", false},
        {"001a2bc4d5ef12345", false}, {"", false},
    };
    for (const auto& [text, ok] : cases) {
        qvtest::OutputCapture io;
        // Only the constructor parses the address; the client never connects, so the
        // documentation-range host need not exist.
        QVTSocketClient c("192.0.2.7/" + text);
        // An unreadable address leaves all six bytes zero.
        EXPECT_EQ(memcmp(c.hardware_address(), ok ? want : none, 6), 0) << text;
        EXPECT_EQ(io.err().find("mac unreadable") == std::string::npos, ok) << text;
    }
}

TEST_F(Socket, PeerClosingMidFrameFailsTheRead) {
    qvemu::Script script;
    script.close_code = 4;
    // The printer closes the connection after 20 bytes of its answer to a code 4 request, inside a
    // frame.
    script.close_after_bytes = 20;
    printer(script);
    QVTSocketClient c("127.0.0.1");
    ASSERT_EQ(c.connect_device(), 0);
    c.query_dev_config();
    std::string json = "untouched";
    double t0 = qvtest::now_s();
    EXPECT_FALSE(c.get_response(json));
    EXPECT_LT(qvtest::now_s() - t0, 5.0);
    // get_response assigns json only after the whole frame has arrived.
    EXPECT_EQ(json, "untouched");
    // Writing into the closed connection fails too, without SIGPIPE.
    bool wrote = true;
    // Up to 50 writes are tried, since the first ones may still fit into the socket buffer before
    // the closed connection is noticed.
    for (int i = 0; i < 50 && wrote; ++i) wrote = c.write_data("xxxxxxxx", 8);
    EXPECT_FALSE(wrote);
}

TEST_F(Socket, ZeroByteAndOversizedAnswersKeepTheStreamInStep) {
    qvemu::Script script;
    script.zero_byte_codes = {4};
    script.oversized_codes = {6};
    script.oversized_length = 50000;
    printer(script);
    QVTSocketClient c("127.0.0.1");
    ASSERT_EQ(c.connect_device(), 0);
    qvtest::OutputCapture io;
    std::string text;
    c.query_dev_config();
    EXPECT_EQ(c.get_config_query_response(text), 0);  // the text up to the zero byte is whole JSON
    EXPECT_EQ(text, "Quorvanta.HTZ-K582PRW");
    c.query_dev_state();
    std::string json;
    ASSERT_TRUE(c.get_response(json));
    // All 50000 bytes arrive as one JSON text.
    EXPECT_EQ(json.size(), 50000u);
    // The next answer is read from its own frame.
    c.query_dev_config();
    EXPECT_EQ(c.get_config_query_response(text), 0);
    // A model read correctly right after the oversized answer shows that no bytes of it were left
    // in the stream.
    EXPECT_EQ(c.mfp_model_type, "HTZ-K582PRW");
}

TEST_F(Socket, SilentPrinterTimesOutAfterSixtySeconds) {
    qvemu::Script script;
    // The printer never answers the state query, so the read waits out its full timeout.
    script.silent_codes = {513};
    printer(script);
    QVTSocketClient c("127.0.0.1");
    ASSERT_EQ(c.connect_device(), 0);
    ASSERT_TRUE(c.query_print_state("15"));
    TaskState state;
    qvtest::OutputCapture io;
    double t0 = qvtest::now_s();
    EXPECT_FALSE(c.get_state_query_response(state));
    double took = qvtest::now_s() - t0;
    EXPECT_GE(took, 59.0);
    // 59 to 65 seconds brackets a sixty-second read timeout.
    EXPECT_LT(took, 65.0);
}

}  // namespace

namespace {

// Past the bound on network printers, the ones first in key order stay,
// whatever order their answers came in; each one left out is named.
TEST(DiscoveryReplies, PastTheBoundTheFirstInKeyOrderStay) {
    const size_t extra = 5;
    const size_t total = kMaxNetworkPrinters + extra;
    auto source = [](size_t i) {
        char text[32];
        // Zero-padded, so that key order is the order of i.
        snprintf(text, sizeof text, "10.%03zu.%03zu.%03zu", i / 65536 % 256, i / 256 % 256, i % 256);
        // For i = 300 this returns 10.000.001.044.
        return std::string(text);
    };
    DiscoveryMap found;
    qvtest::OutputCapture io;
    // Last key first.
    for (size_t i = total; i-- > 0;) {
        const std::string reply = "Quorvanta.Printer " + std::to_string(i);
        // Replies arrive in reverse key order, so the entries kept show that selection goes by
        // key, not by arrival.
        take_discovery_reply(reply.data(), reply.size(), "Quorvanta", source(i), found);
    }
    // The capture ends here, so failure messages below are not swallowed into it.
    io.finish();
    ASSERT_EQ(kMaxNetworkPrinters, found.size());
    for (size_t i = 0; i < kMaxNetworkPrinters; ++i)
        EXPECT_EQ(found.count(source(i)), 1u) << source(i);
    const auto dropped = qvtest::lines_with(io.err(), "ALERT:[find printer network] too many printers, not listed: ");
    // One ALERT line for each of the five printers left out.
    ASSERT_EQ(extra, dropped.size()) << io.err().substr(0, 2000);
    for (size_t i = kMaxNetworkPrinters; i < total; ++i)
        EXPECT_EQ(found.count(source(i)), 0u) << source(i);
    // A printer already listed that answers again is no new entry.
    const std::string again = "Quorvanta.Renamed";
    take_discovery_reply(again.data(), again.size(), "Quorvanta", source(0), found);
    EXPECT_EQ(kMaxNetworkPrinters, found.size());
    // The name is the reply text after the brand and its dot.
    EXPECT_EQ("Renamed", found[source(0)]);
}

}  // namespace
