// The fake printer itself: its decoder must be trustworthy, since the
// protocol tests judge the driver by it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "namespaces.h"
#include "output.h"
#include "printer_core.h"
#include "process.h"
#include "tcp_printer.h"

namespace {

using qvemu::PrinterCore;

// A frame written out by hand, independent of encode_frame.
std::string frame(uint16_t code, const std::string& json, const std::string& doc = "") {
    // The total counts the whole frame: a 12-byte header, the JSON, the document and the 2-byte
    // trailer. For example, JSON "{}" with no document gives 14 + 2 = 16.
    uint32_t total = static_cast<uint32_t>(14 + json.size() + doc.size());
    std::string f = "\xAA\x55";
    // The total goes out as four bytes, least significant first, so it fills header bytes 2 to 5.
    for (int i = 0; i < 4; ++i) f += static_cast<char>(total >> (8 * i));
    // The request code is two bytes, low byte first: 512 becomes 0x00 then 0x02.
    f += static_cast<char>(code & 0xFF);
    f += static_cast<char>(code >> 8);
    // Header bytes 8 and 9 are always zero here.
    f += std::string(2, '\0');
    // The JSON length fills header bytes 10 and 11, low byte first. answers() reads answer lengths
    // back from the same place.
    f += static_cast<char>(json.size() & 0xFF);
    f += static_cast<char>(json.size() >> 8);
    return f + json + doc + "\x55\xAA";
}

// Adapts a string to PrinterCore::feed. Any answers the core produces are appended to `out`, and
// the returned Action says whether the stream may go on.
PrinterCore::Action feed(PrinterCore& core, const std::string& bytes, std::string& out) {
    return core.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
}

// The events tests wait on: a request begun (its header in), a request
// whole, by code or of any code; from another thread, and bounded.
TEST(Core, WaitsForRequestHeadsAndWholeRequests) {
    using std::chrono::milliseconds;
    const std::string print = frame(512, "{\"Copies\":1}", std::string(1000, 'd'));
    PrinterCore core(qvemu::Script{});
    std::string out;
    // Nothing has been fed yet, so the wait runs out its 20 ms and fails.
    EXPECT_FALSE(core.wait_for_request_heads(512, 1, milliseconds(20)));
    // The first 12 bytes are exactly the header. That is enough to count as a request head but not
    // as a whole request.
    feed(core, print.substr(0, 12), out);
    EXPECT_TRUE(core.wait_for_request_heads(512, 1, milliseconds(0)));
    // Code 0 matches a request of any code.
    EXPECT_TRUE(core.wait_for_request_heads(0, 1, milliseconds(0)));
    EXPECT_FALSE(core.wait_for_request_heads(513, 1, milliseconds(20)));
    EXPECT_FALSE(core.wait_for_requests(512, 1, milliseconds(20))) << "only the header is in";
    // The rest of the frame is the 1000-byte document and the trailer, which completes the
    // request.
    feed(core, print.substr(12), out);
    EXPECT_TRUE(core.wait_for_requests(512, 1, milliseconds(0)));
    EXPECT_FALSE(core.wait_for_requests(512, 2, milliseconds(20)));

    // A waiter wakes when another thread completes the request, long
    // before its limit.
    std::thread feeder([&] {
        // The delay lets the main thread block in its wait before the request arrives.
        std::this_thread::sleep_for(milliseconds(100));
        std::string answers;
        feed(core, frame(513, "{\"TaskId\":\"15\"}"), answers);
    });
    const double start = qvtest::now_s();
    // The limit is 10 s, but the check below allows only 5. Success within that time means the
    // waiter was woken by the completed request and did not poll out its limit.
    EXPECT_TRUE(core.wait_for_requests(513, 1, milliseconds(10000)));
    EXPECT_LT(qvtest::now_s() - start, 5.0);
    feeder.join();
    // With code 0, the 512 and the 513 requests both count, which makes two.
    EXPECT_TRUE(core.wait_for_requests(0, 2, milliseconds(0)));
    EXPECT_TRUE(core.wait_for_request_heads(0, 2, milliseconds(0)));
}

TEST(Core, FramesSplitAnywhereDecodeTheSame) {
    std::string doc(3000, '\0');
    // Values 0 to 250 repeat, so the document holds the marker bytes 0x55 (85) and 0xAA (170).
    // Decoding only works if the header's lengths are followed rather than the markers searched
    // for.
    for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>(i % 251);
    std::string wire = frame(4, "{\"Keywords\":\"all\"}") + frame(512, "{\"Copies\":1}", doc) + frame(513, "");
    qvemu::Script script;
    // keep_documents makes the core store document bytes, so reqs[1].doc can be compared below.
    script.keep_documents = true;
    PrinterCore whole(script);
    std::string expected;
    // One feed of the whole wire sets the reference output that every split feed must match.
    ASSERT_EQ(feed(whole, wire, expected), PrinterCore::Action::Continue);
    ASSERT_EQ(whole.requests().size(), 3u);
    // Cuts fall at offsets 1, 8, 15 and so on, always leaving both halves non-empty.
    for (size_t cut = 1; cut < wire.size(); cut += 7) {
        PrinterCore core(script);
        std::string out;
        feed(core, wire.substr(0, cut), out);
        feed(core, wire.substr(cut), out);
        ASSERT_EQ(out, expected) << cut;
        auto reqs = core.requests();
        ASSERT_EQ(reqs.size(), 3u) << cut;
        EXPECT_EQ(reqs[1].doc, doc);
    }
    PrinterCore bytewise(script);
    std::string out;
    // The wire is fed one byte per call, the hardest split.
    for (char c : wire) feed(bytewise, std::string(1, c), out);
    EXPECT_EQ(out, expected);
    auto reqs = bytewise.requests();
    EXPECT_EQ(reqs[0].json, "{\"Keywords\":\"all\"}");
    EXPECT_EQ(reqs[1].doc_length, 3000u);
    EXPECT_EQ(reqs[1].doc_sha256, qvemu::sha256_hex(doc));
    EXPECT_EQ(reqs[2].code, 513);
    EXPECT_EQ(reqs[2].json, "");
}

TEST(Core, LargeDocumentIsCountedNotKept) {
    PrinterCore core{qvemu::Script{}};
    // The document is 3 MiB plus 5 bytes, fed in chunks of 65521 bytes with a shorter last chunk.
    // Without keep_documents, only its length and hash are recorded.
    std::string doc(3 * 1024 * 1024 + 5, 'z');
    std::string wire = frame(512, "{}", doc);
    std::string out;
    for (size_t off = 0; off < wire.size(); off += 65521) feed(core, wire.substr(off, 65521), out);
    auto reqs = core.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].doc_length, doc.size());
    EXPECT_TRUE(reqs[0].doc.empty());
    EXPECT_EQ(reqs[0].doc_sha256, qvemu::sha256_hex(doc));
    // The total is 14 framing bytes plus 2 for "{}" plus the document, that is doc.size() + 16.
    EXPECT_EQ(reqs[0].total_length, doc.size() + 16);
}

TEST(Core, BrokenFramesCloseTheConnection) {
    // The second case's total of 5 is below the 14 + 2 that the JSON length requires.
    const std::string cases[] = {
        "\x55\xAA" + frame(4, "{}").substr(2),               // head marker swapped
        frame(4, "{}").substr(0, 2) + std::string("\x05\0\0\0", 4) + frame(4, "{}").substr(6),  // total < 14 + n
        frame(4, "{}").substr(0, 14) + "\xAA\x55",            // trailer swapped
    };
    // Each broken stream yields Close and one recorded error with no answer. Later feeds still
    // yield Close until reset_stream starts a new stream.
    for (const auto& wire : cases) {
        PrinterCore core{qvemu::Script{}};
        std::string out;
        EXPECT_EQ(feed(core, wire, out), PrinterCore::Action::Close);
        EXPECT_EQ(out, "");
        EXPECT_EQ(core.errors().size(), 1u);
        EXPECT_EQ(feed(core, frame(4, "{}"), out), PrinterCore::Action::Close);  // until a new stream
        core.reset_stream();
        EXPECT_EQ(feed(core, frame(4, "{}"), out), PrinterCore::Action::Continue);
    }
}

// The JSON text of each answer in `out`.
std::vector<std::string> answers(const std::string& out) {
    std::vector<std::string> texts;
    // The loop reads while a full 12-byte header remains. It steps 14 + n, so it assumes answers
    // carry no document.
    for (size_t off = 0; off + 12 <= out.size();) {
        size_t n = static_cast<uint8_t>(out[off + 10]) | static_cast<uint8_t>(out[off + 11]) << 8;
        texts.push_back(out.substr(off + 12, n));
        off += 14 + n;
    }
    return texts;
}

TEST(Core, ScriptedAnswers) {
    qvemu::Script s;
    // Answers to code 513 walk through `states`, and the last state repeats once the list is used
    // up.
    s.states = {"QUEUED", "ERROR"};
    s.error_cause = "jam \"A\"";
    // The first code-6 answer carries CanDoTask false for 0. The second, for -1, has no CanDoTask
    // field at all.
    s.can_do_task = {0, -1};
    // A 514 request is refused with error code 7 and that description.
    s.refuse[514] = {7, "cannot"};
    s.task_id = "T1";
    PrinterCore core(s);
    std::string out;
    feed(core,
         frame(6, "") + frame(6, "") + frame(512, "{}", "x") + frame(513, "") + frame(513, "") + frame(513, "") +
             frame(514, ""),
         out);
    auto a = answers(out);
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(a[0], "{\"ErrorCode\":0,\"CanDoTask\":false}");
    EXPECT_EQ(a[1], "{\"ErrorCode\":0}");
    EXPECT_EQ(a[2], "{\"ErrorCode\":0,\"TaskId\":\"T1\",\"Description\":\"task accepted\"}");
    EXPECT_NE(a[3].find("\"State\":\"QUEUED\""), std::string::npos);
    // The quotes in error_cause come back escaped inside the JSON.
    EXPECT_NE(a[4].find("\"State\":\"ERROR\",\"ErrorCause\":\"jam \\\"A\\\"\""), std::string::npos);
    EXPECT_EQ(a[5], a[4]);  // the last state repeats
    EXPECT_EQ(a[6], "{\"ErrorCode\":7,\"Description\":\"cannot\"}");
}

TEST(Core, Faults) {
    {
        qvemu::Script s;
        s.close_code = 513;
        // Only the first 5 bytes of the answer to 513 are sent before the core asks to close. The
        // earlier code-4 request is answered in full.
        s.close_after_bytes = 5;
        PrinterCore core(s);
        std::string out;
        EXPECT_EQ(feed(core, frame(4, ""), out), PrinterCore::Action::Continue);
        size_t before = out.size();
        EXPECT_EQ(feed(core, frame(513, ""), out), PrinterCore::Action::Close);
        EXPECT_EQ(out.size() - before, 5u);
    }
    {
        qvemu::Script s;
        s.silent_from = 2;
        s.silent_codes = {4};
        PrinterCore core(s);
        std::string out;
        // Neither request, code 4 first and code 6 second, gets an answer, yet both are counted.
        feed(core, frame(4, "") + frame(6, ""), out);
        EXPECT_EQ(out, "");
        EXPECT_EQ(core.request_count(), 2u);
    }
    {
        qvemu::Script s;
        s.zero_byte_codes = {6};
        s.non_json_codes = {4};
        PrinterCore core(s);
        std::string out;
        feed(core, frame(6, "") + frame(4, ""), out);
        auto a = answers(out);
        ASSERT_EQ(a.size(), 2u);
        // The zero_byte code's answer holds the JSON, a NUL and "garbage}". The length field
        // covers all 41 bytes.
        EXPECT_EQ(a[0], std::string("{\"ErrorCode\":0,\"CanDoTask\":true}\0garbage}", 41));
        // The non_json code's answer contains no JSON object at all.
        EXPECT_EQ(a[1].find('{'), std::string::npos);
    }
}

// ---------------------------------------------------------------- TCP side

class Tcp : public ::testing::Test {
protected:
    void SetUp() override { QV_REQUIRE_PRIVATE_NAMESPACES("/tmp"); }
};

// Returns -1 when nothing accepts on the loopback port. The tests use this to prove port 16002 is
// closed.
int connect_local(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one loopback datagram and does not check the result.
void send_udp(uint16_t port, const std::string& data) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
}

using qvtest::wait_until;

// Asleep, awake, serving: and the events a test can wait on meanwhile
// (a wake-up packet heard, a connection accepted) come when they happen.
TEST_F(Tcp, SleepsUntilItsOwnMagicPacket) {
    using std::chrono::milliseconds;
    // `other` differs from `mac` only in its last byte.
    std::array<uint8_t, 6> mac{1, 2, 3, 4, 5, 6}, other{1, 2, 3, 4, 5, 7};
    qvemu::TcpOptions opts;
    opts.wake_mac = mac;
    qvemu::TcpPrinter p(qvemu::Script{}, opts);
    std::string why;
    ASSERT_TRUE(p.start(&why)) << why;
    EXPECT_EQ(connect_local(16002), -1);
    EXPECT_FALSE(p.wait_for_wake_packet(other, milliseconds(20)));
    // A packet for another address is recorded as heard but must not wake the printer.
    send_udp(9, qvemu::magic_packet(other));
    ASSERT_TRUE(wait_until([&] { return p.wake_packets().size() == 1; }, 2));
    EXPECT_TRUE(p.wait_for_wake_packet(other, milliseconds(0)));
    EXPECT_FALSE(p.wait_for_wake_packet(mac, milliseconds(20))) << "another printer's packet";
    EXPECT_FALSE(p.listening());
    EXPECT_EQ(connect_local(16002), -1);
    EXPECT_FALSE(p.wait_for_connections(1, milliseconds(20)));
    send_udp(9, qvemu::magic_packet(mac));
    // The printer's own packet wakes it. Listening may start a little later, hence the poll below.
    EXPECT_TRUE(p.wait_for_wake_packet(mac, milliseconds(5000)));
    ASSERT_TRUE(wait_until([&] { return p.listening(); }, 2));
    int fd = connect_local(16002);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(p.wait_for_connections(1, milliseconds(5000)));
    std::string f = frame(4, "{}");
    ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    char buf[256];
    // More than 14 bytes back means an answer with a non-empty JSON body.
    EXPECT_GT(read(fd, buf, sizeof buf), 14);
    close(fd);
    // A second connection gets a fresh decoder but the same record.
    fd = connect_local(16002);
    ASSERT_GE(fd, 0);
    // Only 5 bytes of a frame are sent before the connection closes. The next connection's fresh
    // decoder must not see them, so the count stays at 2 with no errors.
    ASSERT_EQ(write(fd, f.data(), 5), 5);
    close(fd);
    fd = connect_local(16002);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    EXPECT_GT(read(fd, buf, sizeof buf), 14);
    close(fd);
    EXPECT_EQ(p.core().request_count(), 2u);
    EXPECT_TRUE(p.core().errors().empty());
    // Three connections were accepted in all, the one holding only 5 bytes included.
    EXPECT_TRUE(p.wait_for_connections(3, milliseconds(0)));
    EXPECT_FALSE(p.wait_for_connections(4, milliseconds(20)));
    // After stop, the port no longer accepts connections.
    p.stop();
    EXPECT_EQ(connect_local(16002), -1);
}

// Builds a run of the emulator program with `args` after a fixed argv[0], limited to 20 s.
qvtest::ProcSpec spec(std::vector<std::string> args) {
    qvtest::ProcSpec p;
    p.exe = QVEMU_PATH;
    p.argv = {"qvprinter-emu"};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.timeout_s = 20;
    return p;
}

TEST_F(Tcp, ProgramLogsEachRequestAndStopsOnSigterm) {
    std::string log = qvtest::make_temp_dir("emu") + "/log";
    qvtest::Child emu;
    ASSERT_TRUE(emu.start(spec({"--states", "QUEUED,FINISHED", "--log", log})));
    // The log line shows the emulator is ready on the loopback address and port the test connects
    // to.
    ASSERT_TRUE(wait_until([&] { return qvtest::read_file(log).find("listening 127.0.0.1:16002") != std::string::npos; }, 5));
    int fd = connect_local(16002);
    ASSERT_GE(fd, 0);
    std::string f = frame(512, "{\"Copies\":1}", "hello");
    ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    char buf[256];
    EXPECT_GT(read(fd, buf, sizeof buf), 14);
    close(fd);
    // The test waits until the request is logged before sending SIGTERM, so the line is there to
    // check after exit.
    ASSERT_TRUE(wait_until([&] { return qvtest::read_file(log).find("request") != std::string::npos; }, 5));
    emu.signal(SIGTERM);
    auto res = emu.wait();
    EXPECT_TRUE(res.exited(0)) << res.err;
    auto lines = qvtest::lines_with(qvtest::read_file(log), "request ");
    ASSERT_EQ(lines.size(), 1u);
    // The program logs one line per request with its code, JSON, document size and document hash.
    EXPECT_EQ(lines[0], "request code=512 json={\"Copies\":1} doc_bytes=5 sha256=" + qvemu::sha256_hex("hello"));

    // --help must exit with 0 and list --wake-mac on standard output.
    auto help = qvtest::run(spec({"--help"}));
    EXPECT_TRUE(help.exited(0));
    EXPECT_NE(help.out.find("--wake-mac"), std::string::npos);
}

}  // namespace
