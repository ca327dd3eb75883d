// QVTUsbClient in this process, through the real libusb, against printers
// on a umockdev bus. The program re-executes itself under umockdev's preload
// before anything else runs, so libusb never sees the host's buses.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "output.h"
#include "process.h"
#include "transport/usb_client.h"
#include "usb_bed.h"

namespace {

using qvtest::count_lines;
using qvtest::OutputCapture;

// This runs during static initialisation, before any test. It stays empty when run_under_preload
// succeeds and otherwise holds its reason, which SetUp reports in every test so that none of them
// runs without the preload.
const std::string g_preload_problem = [] {
    std::string why;
    return qvemu::run_under_preload(&why) ? std::string() : why;
}();

// Descriptors this process holds on emulated device nodes.
int open_device_nodes() {
    int n = 0;
    // The function returns -1 if /proc/self/fd cannot be opened. No expectation below accepts -1,
    // since they all ask for 0 or 1.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        // Zeroed, with readlink given one byte less than the buffer, so the target is always
        // NUL-terminated even though readlink adds no terminator.
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // This is a substring match rather than a prefix match, so it counts nodes whichever root
        // directory the testbed puts /dev/bus/usb under. The "." and ".." entries and the
        // directory's own descriptor resolve elsewhere and are not counted.
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).find("/dev/bus/usb/") != std::string::npos)
            ++n;
    }
    closedir(dir);
    return n;
}

// One bed per test. plug() adds a printer with the given product id, and answering() builds a
// script that sets only the configuration answer.
class UsbClient : public ::testing::Test {
protected:
    void SetUp() override {
        // Never let libusb loose on the host's real devices.
        ASSERT_TRUE(g_preload_problem.empty()) << g_preload_problem;
        // A second check, made in this process, that the preload really is loaded, beyond the
        // re-execution reporting success.
        ASSERT_TRUE(qvemu::preload_active());
        ASSERT_TRUE(bed_.ok());
    }
    qvemu::UsbPrinter* plug(uint16_t product_id, const qvemu::Script& script = {}) {
        return qvtest::plug(bed_, product_id, script);
    }
    static qvemu::Script answering(const std::string& query_response) {
        qvemu::Script script;
        script.query_response = query_response;
        return script;
    }
    qvemu::UsbPrinterBed bed_;
};

// --- Opening ----------------------------------------------------------------

TEST_F(UsbClient, OpensClaimsAndResetsThenReleasesOnClose) {
    qvemu::UsbPrinter* printer = plug(561);
    ASSERT_NE(printer, nullptr);
    // Captures both streams until finish(); err() and out() are read only after that.
    OutputCapture io(OutputCapture::Streams::OutAndErr);
    {
        // Scoped so that the client is destroyed at the closing brace, which lets the counters
        // after it show what closing did.
        QVTUsbClient client("usb_qvr_printer/561");
        ASSERT_EQ(client.connect_device(), 0);
        EXPECT_EQ(open_device_nodes(), 1);
        const qvemu::UsbCounters open = printer->counters();
        EXPECT_EQ(open.resets, 1);
        // The reset hands the interface back and claims it again.
        EXPECT_EQ(open.claims, 2);
        EXPECT_EQ(open.releases, 1);
    }
    io.finish();
    EXPECT_EQ(open_device_nodes(), 0);
    EXPECT_EQ(printer->counters().releases, 2) << "closing must hand the interface back";
    EXPECT_TRUE(printer->counters().unknown_requests.empty());
    const std::vector<std::string> expected = {
        "ALERT:[usb] libusb_init_OK:", "ALERT:[usb] product_id:561", "ALERT:[usb] begin561",
        "ALERT:[usb] 开始链接打印机561"};
    // Standard error must be exactly these four lines in this order, so any extra output fails the
    // test.
    EXPECT_EQ(qvtest::split_lines(io.err()), expected);
}

struct AddressCase {
    std::string address;
    bool opens;
    std::string id_line;  // "" when none is written
    std::string shown_id;
};

// connect_device reads the number after the first slash and ignores the text before it and any
// text after the digits, so the jn prefix and "/extra" both open 561. With no slash, no id line is
// written and 0 is shown. An empty, non-numeric or overflowing number becomes 0. 66097 is kept
// whole, matches no device and fails, and 614 fails because it is not plugged.
TEST_F(UsbClient, DeviceAddressesAndTheProductIdTheyOpen) {
    ASSERT_NE(plug(561), nullptr);
    const AddressCase cases[] = {
        {"usb_qvr_printer/561", true, "ALERT:[usb] product_id:561", "561"},
        {"usb_jn_printer/561", true, "ALERT:[usb] product_id:561", "561"},
        {"usb_qvr_printer/561/extra", true, "ALERT:[usb] product_id:561", "561"},
        {"usb_qvr_printer", false, "", "0"},
        {"usb_qvr_printer/", false, "ALERT:[usb] product_id:0", "0"},
        {"usb_qvr_printer/abc", false, "ALERT:[usb] product_id:0", "0"},
        {"usb_qvr_printer/99999999999", false, "ALERT:[usb] product_id:0", "0"},
        // 0x10231: must not wrap round onto 0x0231.
        {"usb_qvr_printer/66097", false, "ALERT:[usb] product_id:66097", "66097"},
        {"usb_qvr_printer/614", false, "ALERT:[usb] product_id:614", "614"},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.address);
        OutputCapture io(OutputCapture::Streams::OutAndErr);
        int rc;
        {
            QVTUsbClient client(c.address);
            rc = client.connect_device();
        }
        io.finish();
        // connect_device returns 0 on success and -1 on every failure in this table.
        EXPECT_EQ(rc, c.opens ? 0 : -1);
        EXPECT_EQ(count_lines(io.err(), c.id_line), c.id_line.empty() ? 0 : 1);
        if (c.id_line.empty()) {
            // With no id line expected, the text "product_id:" must not appear anywhere.
            EXPECT_EQ(io.err().find("product_id:"), std::string::npos);
        }
        EXPECT_EQ(count_lines(io.err(), "ALERT:[usb] begin" + c.shown_id), 1);
        EXPECT_EQ(count_lines(io.err(), "ALERT:[usb] 开始链接打印机" + c.shown_id), 1);
        EXPECT_EQ(count_lines(io.err(), "ALERT:[usb] 链接打印机失败！"), c.opens ? 0 : 1);
    }
}

TEST_F(UsbClient, RefusedClaimKeepsNothingOpenOnceConnectedAgain) {
    qvemu::UsbPrinter* printer = plug(561);
    ASSERT_NE(printer, nullptr);
    // The emulated printer refuses claims, and libusb reports LIBUSB_ERROR_BUSY (-6).
    printer->refuse_claims(true);
    QVTUsbClient client("usb_qvr_printer/561");
    OutputCapture io(OutputCapture::Streams::OutAndErr);
    EXPECT_EQ(client.connect_device(), -1);
    io.finish();
    EXPECT_EQ(count_lines(io.err(), "ALERT:[usb] libusb_claim_interface error:-6LIBUSB_ERROR_BUSY"), 1);
    EXPECT_EQ(open_device_nodes(), 1) << "the handle stays open after a refused claim";

    printer->refuse_claims(false);
    // Once claims are allowed again, the next connect succeeds on the same client, and only one
    // device node is open afterwards.
    EXPECT_EQ(client.connect_device(), 0);
    EXPECT_EQ(open_device_nodes(), 1) << "the handle of the refused claim was not closed";
    // Connecting an open client again hands its interface back first.
    EXPECT_EQ(client.connect_device(), 0);
    EXPECT_EQ(open_device_nodes(), 1);
    EXPECT_EQ(printer->counters().releases, 3);  // reset, reconnect, reset
    // Calling disconnect twice is accepted, and no device node is left open afterwards.
    client.disconect_device();
    client.disconect_device();
    EXPECT_EQ(open_device_nodes(), 0);
}

// --- Transfers ----------------------------------------------------------------

TEST_F(UsbClient, FramesWrittenInPiecesReachThePrinter) {
    qvemu::Script script;
    script.keep_documents = true;
    qvemu::UsbPrinter* printer = plug(614, script);
    ASSERT_NE(printer, nullptr);
    QVTUsbClient client("usb_qvr_printer/614");
    ASSERT_EQ(client.connect_device(), 0);

    // A task-state query, the way the protocol writes it: header fields,
    // JSON length, text and trailer as separate transfers, then one empty
    // transfer, which must count as a success.
    const std::string frame = qvemu::encode_frame(qvemu::kCodeTaskState, "{\"TaskId\":\"7\"}");
    // The pieces add up to the frame: 2+4+2+2+2 make the 12-byte header, then the text, then the
    // 2-byte trailer.
    const size_t pieces[] = {2, 4, 2, 2, 2, frame.size() - 14, 2};
    size_t at = 0;
    for (size_t n : pieces) {
        ASSERT_TRUE(client.write_data(frame.data() + at, static_cast<int>(n)));
        at += n;
    }
    // A zero-length write with a null pointer must return true.
    EXPECT_TRUE(client.write_data(nullptr, 0));
    std::string json;
    ASSERT_TRUE(client.get_response(json));
    EXPECT_NE(json.find("\"State\":\"FINISHED\""), std::string::npos) << json;

    const std::vector<qvemu::Request> requests = printer->core().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, qvemu::kCodeTaskState);
    EXPECT_EQ(requests[0].json, "{\"TaskId\":\"7\"}");
    EXPECT_TRUE(requests[0].head_ok && requests[0].trailer_ok);
    const qvemu::UsbCounters c = printer->counters();
    // Seven pieces and the empty transfer make eight OUT transfers. The empty one adds no bytes,
    // so the byte count equals the frame size.
    EXPECT_EQ(c.out_transfers, 8);
    EXPECT_EQ(c.empty_out_transfers, 1);
    EXPECT_EQ(c.out_bytes, frame.size());
}

// The header is built by hand: the AA 55 markers, the total length as four little-endian bytes, a
// four-byte field holding 4 as encode_frame(4, ...) writes it, and the text length as two
// little-endian bytes, 12 bytes in all. rest is appended unchanged with no trailer, so cases add
// "\x55\xAA" themselves. For example, frame_bytes(100, 2, "{}") gives aa 55 64 00 00 00 04 00 00
// 00 02 00 7b 7d.
std::string frame_bytes(uint32_t total, uint16_t json_length, const std::string& rest) {
    std::string f = "\xAA\x55";
    for (int i = 0; i < 4; ++i) f += static_cast<char>((total >> (8 * i)) & 0xFF);
    f += std::string("\x04\x00\x00\x00", 4);
    f += static_cast<char>(json_length & 0xFF);
    f += static_cast<char>(json_length >> 8);
    return f + rest;
}

struct ResponseCase {
    const char* name;
    std::string bytes;
    bool ok;
    std::string json;  // expected text when ok
    std::string dump;  // expected hex line on standard error, "" for none
};

TEST_F(UsbClient, ResponseFramesAcceptedAndRefused) {
    qvemu::UsbPrinter* printer = plug(561);
    ASSERT_NE(printer, nullptr);
    // 11986 bytes of text make a 12000-byte frame, longer than the 10240-byte transfer buffer, so
    // it arrives as 10240 and then 1760 bytes.
    const std::string big(12000 - 14, 'x');
    // Zero-byte case: total 20 = 12 + 6 + 2, and the text stops at the zero at index 4. Marker
    // case: the first two bytes are zeroed and total 15 = 12 + 3 with no trailer, and the frame is
    // still accepted. Eleven bytes fall short of the 12-byte header. The dump case holds 14 of the
    // 100 announced bytes. Text lengths of 500 and 0xFFFF reach past what was received and are
    // refused without a dump.
    const ResponseCase cases[] = {
        {"well formed", qvemu::encode_frame(4, "{\"ErrorCode\":0}"), true, "{\"ErrorCode\":0}", ""},
        {"empty text", qvemu::encode_frame(4, ""), true, "", ""},
        {"text cut at a zero byte", frame_bytes(20, 6, std::string("{\"a\"\0zz", 6) + "\x55\xAA"), true,
         "{\"a\"", ""},
        {"markers not examined", std::string(2, '\0') + frame_bytes(15, 3, "abc").substr(2), true, "abc", ""},
        // The total length is compared as a signed number, so this one passes.
        {"negative total length", frame_bytes(0xFFFFFFFFu, 2, "{}\x55\xAA"), true, "{}", ""},
        {"eleven bytes", frame_bytes(14, 0, "").substr(0, 11), false, "", ""},
        {"shorter than its total length", frame_bytes(100, 2, "{}"), false, "",
         "aa 55 64 00 00 00 04 00 00 00 02 00 7b 7d "},
        {"text runs past the bytes received", frame_bytes(14, 500, "{}\x55\xAA"), false, "", ""},
        {"text runs past the buffer", frame_bytes(14, 0xFFFF, "{}\x55\xAA"), false, "", ""},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        QVTUsbClient client("usb_qvr_printer/561");
        ASSERT_EQ(client.connect_device(), 0);
        // The printer's next answer is these bytes exactly as given, in a single transfer, which
        // the transfer-size line below checks.
        printer->queue_raw_answer(c.bytes);
        // The sentinel shows that a refused frame leaves the caller's string untouched.
        std::string json = "unchanged";
        OutputCapture io(OutputCapture::Streams::OutAndErr);
        const bool ok = client.get_response(json);
        io.finish();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(json, c.ok ? c.json : "unchanged");
        EXPECT_EQ(count_lines(io.err(), "libusb_bulk_transfer:err=0,n_actual_bytes=" +
                                            std::to_string(c.bytes.size())), 1)
            << io.err();
        // Nothing goes to standard output, because in listing mode that stream carries the device
        // lines.
        EXPECT_EQ(io.out(), "") << "standard output is the device listing's";
        if (c.dump.empty()) {
            EXPECT_EQ(io.err().find("aa 55 "), std::string::npos) << io.err();
        } else {
            EXPECT_EQ(count_lines(io.err(), c.dump), 1) << io.err();
        }
    }

    // A frame longer than the 10240-byte transfer buffer is read on in a
    // second transfer.
    QVTUsbClient client("usb_qvr_printer/561");
    ASSERT_EQ(client.connect_device(), 0);
    printer->queue_raw_answer(qvemu::encode_frame(4, big));
    std::string json = "unchanged";
    OutputCapture io;
    EXPECT_TRUE(client.get_response(json));
    io.finish();
    EXPECT_EQ(json, big);
    EXPECT_EQ(count_lines(io.err(), "libusb_bulk_transfer:err=0,n_actual_bytes=10240"), 1);
    EXPECT_EQ(count_lines(io.err(), "libusb_bulk_transfer:err=0,n_actual_bytes=1760"), 1);

    // One that announces more than any text length allows is refused at
    // once, without waiting for it.
    printer->queue_raw_answer(frame_bytes(12 + 65535 + 3, 2, "{}"));
    OutputCapture refused;
    const double start = qvtest::now_s();
    EXPECT_FALSE(client.get_response(json));
    // Under 2 s, well below the 3 s read timeout, so the refusal comes from the announced length
    // and not from waiting.
    EXPECT_LT(qvtest::now_s() - start, 2.0);
    refused.finish();
    // json still holds the previous answer's text, because the refusal did not touch it.
    EXPECT_EQ(json, big);
}

struct PiecesCase {
    const char* name;
    size_t frame_size;             // whole frame, header and trailer included
    std::vector<size_t> pieces;    // how the printer writes it
    bool zero_length_packets;
    std::vector<int> transfers;    // byte counts of the host's transfers, in order
};

// A printer may write an answer in several pieces, and a piece that ends on
// a packet boundary without a zero-length packet ends the host's transfer
// only at its timeout: the frame is whole all the same, and the answer after
// it is read in step.
TEST_F(UsbClient, AnswersInPiecesAndOnPacketBoundaries) {
    qvemu::UsbPrinter* printer = plug(561);
    ASSERT_NE(printer, nullptr);
    const PiecesCase cases[] = {
        {"header, then the rest", 60, {12}, true, {12, 48}},
        {"header itself split", 60, {2, 5}, true, {2, 5, 53}},
        {"many small pieces", 40, {12, 3, 3, 3}, true, {12, 3, 3, 3, 19}},
        {"one full packet with a zero-length packet", 512, {}, true, {512}},
        {"one full packet without a zero-length packet", 512, {}, false, {512}},
        {"two full packets without a zero-length packet", 1024, {}, false, {1024}},
        {"header, then a full packet without a zero-length packet", 524, {12}, false, {12, 512}},
        {"longer than the transfer buffer", 12000, {}, true, {10240, 1760}},
    };
    for (const PiecesCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The printer writes the given piece sizes first and then the rest. For example, {2, 5} on
        // a 60-byte frame gives transfers of 2, 5 and 53 bytes.
        printer->answer_in_pieces(c.pieces);
        printer->send_zero_length_packets(c.zero_length_packets);
        QVTUsbClient client("usb_qvr_printer/561");
        ASSERT_EQ(client.connect_device(), 0);
        // The text is sized so the whole frame is frame_size bytes. A 512-byte frame is exactly
        // one 512-byte packet, and 524 is the 12-byte header plus one such packet.
        const std::string text(c.frame_size - 14, 't');
        printer->queue_raw_answer(qvemu::encode_frame(4, text));
        std::string json;
        OutputCapture io;
        const bool ok = client.get_response(json);
        io.finish();
        EXPECT_TRUE(ok) << io.err();
        EXPECT_EQ(json, text);
        std::vector<std::string> expected;
        for (size_t i = 0; i < c.transfers.size(); ++i) {
            // Without a zero-length packet the last transfer ends in a timeout.
            const bool timed_out = !c.zero_length_packets && i + 1 == c.transfers.size();
            expected.push_back("libusb_bulk_transfer:err=" + std::string(timed_out ? "-7" : "0") +
                               ",n_actual_bytes=" + std::to_string(c.transfers[i]));
        }
        EXPECT_EQ(qvtest::split_lines(io.err()), expected);
        EXPECT_EQ(io.out(), "");
        // Clearing the pieces and reading one more answer shows that nothing left from the
        // previous frame spills into the next read.
        printer->answer_in_pieces({});
        printer->queue_raw_answer(qvemu::encode_frame(4, "{\"next\":1}"));
        EXPECT_TRUE(client.get_response(json));
        EXPECT_EQ(json, "{\"next\":1}");
    }
}

// A frame cut short stays refused when the rest never comes; the whole
// frame had one read timeout, not one per piece.
TEST_F(UsbClient, FrameCutShortFailsAfterOneTimeout) {
    qvemu::UsbPrinter* printer = plug(561);
    ASSERT_NE(printer, nullptr);
    QVTUsbClient client("usb_qvr_printer/561");
    ASSERT_EQ(client.connect_device(), 0);
    // The 15-character text gives a 29-byte frame (0x1d, text length 0x0f), cut to 24 bytes.
    // Pieces of 12 and 10 leave 2 more, and a read that times out with 0 bytes follows. The dump
    // then shows all 24 bytes received.
    printer->answer_in_pieces({12, 10});
    printer->queue_raw_answer(qvemu::encode_frame(4, "{\"ErrorCode\":0}").substr(0, 24));
    std::string json = "unchanged";
    OutputCapture io;
    const double start = qvtest::now_s();
    EXPECT_FALSE(client.get_response(json));
    const double took = qvtest::now_s() - start;
    io.finish();
    // Between 2.9 and 4.5 s: one read timeout of about 3 s for the whole frame, where three pieces
    // each waiting their own timeout would take far longer.
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 4.5);
    EXPECT_EQ(json, "unchanged");
    const std::vector<std::string> expected = {
        "libusb_bulk_transfer:err=0,n_actual_bytes=12", "libusb_bulk_transfer:err=0,n_actual_bytes=10",
        "libusb_bulk_transfer:err=0,n_actual_bytes=2", "libusb_bulk_transfer:err=-7,n_actual_bytes=0",
        "aa 55 1d 00 00 00 04 00 00 00 0f 00 7b 22 45 72 72 6f 72 43 6f 64 65 22 "};
    EXPECT_EQ(qvtest::split_lines(io.err()), expected);
}

TEST_F(UsbClient, ReadDataWantsAtLeastTheCount) {
    qvemu::UsbPrinter* printer = plug(561);
    ASSERT_NE(printer, nullptr);
    QVTUsbClient client("usb_qvr_printer/561");
    ASSERT_EQ(client.connect_device(), 0);
    char buffer[16] = {};
    printer->queue_raw_answer("12345678");
    // read_data succeeds when the answer holds the full count asked for.
    EXPECT_TRUE(client.read_data(buffer, 8));
    EXPECT_EQ(std::string(buffer, 8), "12345678");
    printer->queue_raw_answer("1234");
    OutputCapture io(OutputCapture::Streams::OutAndErr);
    // Four bytes against a count of 8 makes it return false without writing anything to either
    // stream.
    EXPECT_FALSE(client.read_data(buffer, 8));
    io.finish();
    EXPECT_EQ(io.err(), "") << "a short read is not an error of the transfer";
}

// --- Failures ------------------------------------------------------------------

TEST_F(UsbClient, UnpluggedPrinterFailsEveryTransfer) {
    qvemu::UsbPrinter* printer = plug(561, answering("Quorvanta.A"));
    ASSERT_NE(printer, nullptr);
    QVTUsbClient client("usb_qvr_printer/561");
    ASSERT_EQ(client.connect_device(), 0);

    // Pulled while a read waits: the read ends at once, not at its timeout.
    auto waiting = std::async(std::launch::async, [&] {
        std::string json = "unchanged";
        const auto start = std::chrono::steady_clock::now();
        const bool ok = client.get_response(json);
        return std::make_tuple(ok, json, std::chrono::steady_clock::now() - start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    printer->unplug();
    const auto [ok, json, took] = waiting.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(json, "unchanged");
    // Under 2.5 s, short of the 3 s read timeout, so the read ended at the unplug.
    EXPECT_LT(took, std::chrono::milliseconds(2500));

    char buffer[4];
    OutputCapture io(OutputCapture::Streams::OutAndErr);
    EXPECT_FALSE(client.write_data("ab", 2));
    EXPECT_FALSE(client.read_data(buffer, 4));
    std::string text = "unchanged";
    EXPECT_FALSE(client.get_response(text));
    client.disconect_device();
    io.finish();
    // These four lines, in this order, are the whole standard error of the three calls and the
    // disconnect.
    const std::vector<std::string> expected = {
        "ALERT:[usb] bulk_transfer write error:-4LIBUSB_ERROR_NO_DEVICE",
        "ALERT:[usb] bulk_transfer read error:-4LIBUSB_ERROR_NO_DEVICE",
        "ALERT:[usb] bulk_transfer read error,n_actual_bytes:0",
        "libusb_bulk_transfer:err=-4,n_actual_bytes=0"};
    EXPECT_EQ(qvtest::split_lines(io.err()), expected);
    EXPECT_EQ(text, "unchanged");
    // The disconnect closes the handle even though the device is gone.
    EXPECT_EQ(open_device_nodes(), 0);
}

TEST_F(UsbClient, SilentPrinterTimesOutAndTheNextAnswerStillArrives) {
    qvemu::UsbPrinter* printer = plug(561);
    ASSERT_NE(printer, nullptr);
    QVTUsbClient client("usb_qvr_printer/561");
    ASSERT_EQ(client.connect_device(), 0);
    std::string json = "unchanged";
    OutputCapture io(OutputCapture::Streams::OutAndErr);
    const double start = qvtest::now_s();
    EXPECT_FALSE(client.get_response(json));
    const double took = qvtest::now_s() - start;
    io.finish();
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 6.0);
    // A silent printer produces one timeout line (-7) and nothing else on either stream.
    EXPECT_EQ(io.err(), "libusb_bulk_transfer:err=-7,n_actual_bytes=0\n");
    EXPECT_EQ(json, "unchanged");
    EXPECT_EQ(printer->counters().discarded, 1);

    // After the timeout, the next queued answer is read normally, so the client stays usable.
    printer->queue_raw_answer(qvemu::encode_frame(4, "{}"));
    EXPECT_TRUE(client.get_response(json));
    EXPECT_EQ(json, "{}");
}

// --- Discovery -------------------------------------------------------------------

struct Plugged {
    uint16_t product_id;
    // An empty text makes the case refuse the configuration query with code 3 and "printer busy".
    std::string query_response;  // "" : the printer refuses the configuration query
};

struct FindCase {
    const char* name;
    std::string brand;
    std::vector<Plugged> printers;
    DiscoveryMap before;
    DiscoveryMap after;
    std::vector<std::string> out;          // configuration texts, logged
    std::vector<std::string> err_present;  // lines that must appear
};

TEST_F(UsbClient, DiscoveryTable) {
    // The key is the pseudo-host of the searched brand plus the product id, and the value is the
    // text after the first dot. Existing entries stay, but one with the same key is overwritten
    // ("old" becomes "M7"). The other brand's printers are asked but not added. A refused query
    // adds nothing, and an empty bus logs "find no usb device".
    const FindCase cases[] = {
        {"both product ids of the brand",
         "Quorvanta",
         {{614, "Quorvanta.HTZ-K700"}, {561, "Quorvanta.HTZ-K582PRW"}},
         {{"192.168.1.20", "HTZ-NET"}},
         {{"192.168.1.20", "HTZ-NET"},
          {"usb_qvr_printer/561", "HTZ-K582PRW"},
          {"usb_qvr_printer/614", "HTZ-K700"}},
         {"msg_response:[Quorvanta.HTZ-K582PRW]", "msg_response:[Quorvanta.HTZ-K700]"},
         {"ALERT:[usb] find usb device 2", "ALERT:[usb] connect ok561", "ALERT:[usb] connect ok614"}},
        {"second brand: key of its own, other brand marked",
         "JN",
         {{561, "Quorvanta.HTZ-K582PRW"}, {614, "JN.M7"}},
         {{"usb_jn_printer/614", "old"}},
         {{"usb_jn_printer/614", "M7"}},
         {"msg_response:[Quorvanta.HTZ-K582PRW]", "1111111111111111111111:[Quorvanta.HTZ-K582PRW]",
          "msg_response:[JN.M7]"},
         {"ALERT:[usb] connect ok561", "ALERT:[usb] connect ok614"}},
        {"text without a dot is the whole value",
         "Quorvanta",
         {{561, "Quorvanta"}},
         {},
         {{"usb_qvr_printer/561", "Quorvanta"}},
         {"msg_response:[Quorvanta]"},
         {"ALERT:[usb] find usb device 1"}},
        {"configuration refused",
         "Quorvanta",
         {{561, ""}},
         {},
         {},
         {},
         {"ALERT:[usb] connect ok561", "ALERT:[print]] ：错误信息 printer busy"}},
        {"no device at all", "Quorvanta", {}, {}, {}, {}, {"ALERT:[usb] find no usb device "}},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.name);
        qvemu::UsbPrinterBed bed;
        std::vector<qvemu::UsbPrinter*> printers;
        for (const Plugged& p : c.printers) {
            qvemu::Script script = answering(p.query_response);
            if (p.query_response.empty()) script.refuse[qvemu::kCodeConfig] = {3, "printer busy"};
            printers.push_back(bed.add_printer(p.product_id, script));
            ASSERT_NE(printers.back(), nullptr);
        }
        DiscoveryMap found = c.before;
        OutputCapture io(OutputCapture::Streams::OutAndErr);
        {
            QVTUsbClient client;
            client.QVTFind(found, c.brand);
        }
        io.finish();
        EXPECT_EQ(found, c.after);
        EXPECT_EQ(io.out(), "") << "standard output is the device listing's";
        for (const std::string& line : c.out) EXPECT_EQ(count_lines(io.err(), line), 1) << line;
        for (const std::string& line : c.err_present) EXPECT_EQ(count_lines(io.err(), line), 1) << line;
        // Discovery asks for both product ids, 561 and 614. Each id with no printer behind it logs
        // one connection failure, and an empty bus tries no connection at all.
        const int missing = c.printers.empty() ? 0 : 2 - static_cast<int>(c.printers.size());
        EXPECT_EQ(count_lines(io.err(), "ALERT:[usb] 链接打印机失败！"), missing);
        for (qvemu::UsbPrinter* printer : printers) {
            // Each printer received only the configuration query. Its two releases, one from the
            // reset and one from closing, show it was closed again.
            EXPECT_EQ(printer->core().request_count(), 1u);
            EXPECT_EQ(printer->counters().releases, 2) << "each printer is closed after its query";
        }
        EXPECT_EQ(open_device_nodes(), 0);
    }
}

// A printer waking up takes its time to answer the query: discovery waits
// the whole read timeout (3 s) for the answer, whatever opening and writing
// took, and no longer. Four printers, two of each product id, some slow and
// some silent: the search still ends well within the scheduler's patience.
TEST_F(UsbClient, DiscoveryGivesEachAnswerTheWholeReadTimeout) {
    struct Row {
        const char* name;
        int delay_561, delay_614;  // ms before the answer; -1: never answers
        DiscoveryMap found;
        // The lower bounds add up the waits over the two product ids, a silent printer counting as
        // the 3 s timeout: 2.5 + 2.5 = 5.0, 3 + 2.5 = 5.5, and 3 + 3 = 6.0.
        double at_least, below;    // seconds the search takes
    } rows[] = {
        {"both answer after 2.5 s", 2500, 2500,
         {{"usb_qvr_printer/561", "Slow 561"}, {"usb_qvr_printer/614", "Slow 614"}}, 5.0, 8.0},
        {"one silent, one slow", -1, 2500, {{"usb_qvr_printer/614", "Slow 614"}}, 5.5, 8.5},
        {"both silent", -1, -1, {}, 6.0, 8.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvemu::UsbPrinterBed bed;
        ASSERT_TRUE(bed.ok());
        for (const auto& [id, delay] : {std::pair<uint16_t, int>{561, row.delay_561}, {614, row.delay_614}}) {
            for (int twin = 0; twin < 2; ++twin) {
                // answering() sets the text "Quorvanta.Slow 561", for example, which is found as
                // "Slow 561".
                qvemu::Script script = answering("Quorvanta.Slow " + std::to_string(id));
                if (delay < 0)
                    script.silent_codes.insert(qvemu::kCodeConfig);
                else
                    script.delay_code_ms[qvemu::kCodeConfig] = delay;
                std::string why;
                ASSERT_NE(bed.add_printer(id, script, qvemu::kUsbVendor, &why), nullptr) << why;
            }
        }
        DiscoveryMap found;
        OutputCapture io;
        const double start = qvtest::now_s();
        {
            QVTUsbClient client;
            client.QVTFind(found, "Quorvanta");
        }
        const double took = qvtest::now_s() - start;
        io.finish();
        EXPECT_EQ(found, row.found) << io.err();
        // All four printers are counted, twins included, even though the map gets at most one
        // entry per product id.
        EXPECT_EQ(count_lines(io.err(), "ALERT:[usb] find usb device 4"), 1) << io.err();
        EXPECT_GE(took, row.at_least) << io.err();
        EXPECT_LT(took, row.below) << io.err();
        EXPECT_EQ(open_device_nodes(), 0);
    }
}

// A printer whose OUT endpoint stalls holds discovery for a bounded time
// only; the other product id is still asked.
TEST_F(UsbClient, DiscoveryPastAStalledPrinter) {
    qvemu::UsbPrinter* stuck = plug(561, answering("Quorvanta.Stuck"));
    ASSERT_NE(stuck, nullptr);
    // Writes to the stuck printer time out (-7), so it never receives the query.
    stuck->stall_out(true);
    ASSERT_NE(plug(614, answering("Quorvanta.Fine")), nullptr);
    DiscoveryMap found;
    OutputCapture io;
    const double start = qvtest::now_s();
    {
        QVTUsbClient client;
        client.QVTFind(found, "Quorvanta");
    }
    const double took = qvtest::now_s() - start;
    io.finish();
    EXPECT_EQ(found, (DiscoveryMap{{"usb_qvr_printer/614", "Fine"}}));
    EXPECT_EQ(count_lines(io.err(), "ALERT:[usb] bulk_transfer write error:-7LIBUSB_ERROR_TIMEOUT"), 1) << io.err();
    EXPECT_EQ(stuck->core().request_count(), 0u);
    EXPECT_GE(stuck->counters().discarded, 1);
    // Both printers within their two bounded conversations.
    EXPECT_LT(took, 4.5);
    EXPECT_EQ(open_device_nodes(), 0);
}

}  // namespace
