// The fault matrix: whole jobs through the real qvback binary against the
// fake printer over real TCP, in a private network namespace, with the
// printer misbehaving at every step — connections cut at every field
// boundary (and inside every field) of every answer the job reads and of
// the print request it sends, stalls, garbage, restarts between polls — and
// SIGTERM in every phase of the job. In every cell: no crash, no hang
// beyond the transport's timeouts, the right exit code (0 only when the
// printer reported the task finished), and no job directory left behind,
// whichever way the job ended; what reached the printer whole is the document.
//
// Cells run side by side, each with its own printer on its own loopback
// address, so the few that must wait out a 10 s send or 60 s receive
// timeout cost that time once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "namespaces.h"
#include "output.h"
#include "printer_fixture.h"
#include "process.h"
#include "scheduler_job.h"
#include "sha256.h"
#include "tcp_printer.h"

namespace {

using qvtest::ProcResult;
using qvtest::ProcSpec;
using qvtest::has_line;

constexpr int kParallel = 10;

// The moment of a job at which the test sends SIGTERM, as the fake printer
// (or the stand-in Ghostscript) sees it.
enum class Moment {
    Never,
    Preparing,     // the stand-in Ghostscript runs
    WakeUp,        // the printer has heard the job's wake-up packet
    MachineState,  // the printer has been asked whether it can take a task
    Upload,        // the print request has begun to arrive
    PrintRequest,  // the print request has arrived whole
    Polling,       // the printer has been asked for the task's state
};

// What the test does to the running backend: wait for a moment of the job,
// then send SIGTERM `count` times, `gap_s` apart.
struct SignalPlan {
    Moment at = Moment::Never;
    int count = 1;
    double gap_s = 0;
};

struct Expect {
    int exit_code = 5;
    bool killed_by_term = false;  // SIGTERM's default action ended it
    double max_seconds = 15;
    int cancels = -1;             // cancel requests the printer saw; -1: any
    bool whole_frames = false;    // every request frame arrived intact
    std::vector<std::string> lines;  // must be on standard error
};

struct Cell {
    std::string group;  // the matrix row
    std::string where;  // the column: offset, phase, fault
    qvemu::Script script;
    SignalPlan signal;
    Expect expect;
    bool asleep = false;          // asleep until its wake-up packet
    bool wrong_wake = false;      // asleep for another hardware address
    size_t document_bytes = 4096;
    bool with_ppd_and_slow_gs = false;
};

struct Outcome {
    ProcResult result;
    std::vector<qvemu::Request> requests;
    std::vector<std::string> decoder_errors;
    bool spool_dir = false;
    bool signalled = true;
    std::string document;
    int connections = 0;
};

std::string document_of(size_t bytes, int seed) {
    std::string d = "%PDF-1.4\n";
    d.reserve(bytes);
    for (size_t i = 0; d.size() < bytes; ++i) d += static_cast<char>((i * 131 + static_cast<size_t>(seed)) & 0xFF);
    return d;
}

class FaultMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PRIVATE_NAMESPACES("/tmp");
        // Only lo exists: the wake-up broadcast needs a way onto it.
        qvtest::sh("ip route add 255.255.255.255/32 dev lo 2>/dev/null");
        work_ = qvtest::make_temp_dir("faults");
        bin_ = work_ + "/bin";
        ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
        // A Ghostscript that takes its time, so a signal lands while the
        // preparation runs; it marks that it runs where the tools' account
        // may write.
        gs_running_ = qvtest::make_shared_temp_dir("marks") + "/gs-running";
        ASSERT_TRUE(qvtest::write_stand_in(bin_, "gs", qvtest::slow_tool(gs_running_, 2)));
        // The documents are no PDFs: a pdfinfo that reads them lets the
        // preparation get as far as Ghostscript.
        ASSERT_TRUE(qvtest::write_stand_in(bin_, "pdfinfo",
                                           "echo 'Pages:          1'\necho 'Page size:      595 x 842 pts'\n"
                                           "echo 'Page rot:       0'"));
    }

    Outcome run_cell(const Cell& c, int slot, int job_id) {
        Outcome o;
        const std::string address = "127.0.0." + std::to_string(10 + slot);
        qvemu::TcpOptions opts;
        opts.address = address;
        std::array<uint8_t, 6> mac{0x02, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(slot)};
        std::string uri = address;
        if (c.asleep) {
            opts.wake_mac = mac;
            if (c.wrong_wake) (*opts.wake_mac)[0] = 0x06;
            char text[32];
            std::snprintf(text, sizeof text, "/%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                          mac[4], mac[5]);
            uri += text;
        }
        qvemu::Script script = c.script;
        script.keep_documents = c.document_bytes <= (1u << 20);
        qvemu::TcpPrinter printer(script, opts);
        std::string why;
        // The address's last connection may still be closing down.
        bool started = false;
        for (int attempt = 0; attempt < 50 && !(started = printer.start(&why)); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!started) {
            o.result.err = "printer did not start: " + why;
            return o;
        }
        o.document = document_of(c.document_bytes, job_id);
        const std::string id = std::to_string(job_id);
        ProcSpec spec = qvtest::scheduler_job("qvback://" + uri, id);
        if (c.with_ppd_and_slow_gs) {
            spec.env["PPD"] = qvtest::queue_ppd();
            qvtest::put_first_on_path(spec, bin_);
        }
        spec.stdin_data = o.document;

        qvtest::Child child;
        if (!child.start(spec)) {
            o.result.err = "backend did not start";
            return o;
        }
        if (c.signal.at != Moment::Never) {
            o.signalled = reached(c.signal.at, printer, mac);
            for (int k = 0; o.signalled && k < c.signal.count; ++k) {
                if (k > 0) std::this_thread::sleep_for(std::chrono::duration<double>(c.signal.gap_s));
                child.signal(SIGTERM);
            }
        }
        o.result = child.wait();
        printer.stop();
        o.requests = printer.core().requests();
        o.decoder_errors = printer.core().errors();
        o.connections = printer.connections();
        const std::string dir = "/tmp/qvback/" + id;
        struct stat st {};
        o.spool_dir = lstat(dir.c_str(), &st) == 0;
        return o;
    }

    // Runs every cell, kParallel at a time, and checks each; prints the table.
    void run_matrix(const std::vector<Cell>& cells, int first_id) {
        std::vector<Outcome> outcomes(cells.size());
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (int slot = 0; slot < kParallel; ++slot) {
            workers.emplace_back([&, slot] {
                for (size_t i; (i = next++) < cells.size();)
                    outcomes[i] = run_cell(cells[i], slot, first_id + static_cast<int>(i));
            });
        }
        for (auto& w : workers) w.join();

        std::printf("\n%-34s %-30s %-10s %7s\n", "fault", "where", "result", "seconds");
        for (size_t i = 0; i < cells.size(); ++i) {
            const Cell& c = cells[i];
            const Outcome& o = outcomes[i];
            const ProcResult& r = o.result;
            const std::string label = c.group + " / " + c.where;
            std::string result = r.timed_out ? "HANG"
                                 : r.term_signal ? "signal " + std::to_string(r.term_signal)
                                                 : "exit " + std::to_string(r.exit_code);
            std::printf("%-34s %-30s %-10s %7.1f\n", c.group.c_str(), c.where.c_str(), result.c_str(), r.seconds);

            EXPECT_TRUE(o.signalled) << label << ": the awaited moment never came\n" << r.err;
            EXPECT_FALSE(r.timed_out) << label;
            if (c.expect.killed_by_term) {
                EXPECT_EQ(r.term_signal, SIGTERM) << label << "\n" << r.err;
            } else {
                EXPECT_TRUE(r.exited(c.expect.exit_code)) << label << ": " << result << "\n" << r.err;
            }
            EXPECT_LE(r.seconds, c.expect.max_seconds) << label;
            if (r.exited(0)) {
                // Success only on the printer's word.
                EXPECT_TRUE(has_line(r.err, "INFO:  FINISHED")) << label << "\n" << r.err;
            }
            EXPECT_FALSE(o.spool_dir) << label << ": job directory left behind";
            for (auto& q : o.requests) {
                if (q.code == qvemu::kCodePrint && q.head_ok && q.trailer_ok) {
                    EXPECT_EQ(q.doc_sha256, qvemu::sha256_hex(o.document)) << label << ": document changed";
                }
            }
            if (c.expect.cancels >= 0) {
                int cancels = 0;
                for (auto& q : o.requests) cancels += q.code == qvemu::kCodeCancel;
                EXPECT_EQ(cancels, c.expect.cancels) << label;
            }
            if (c.expect.whole_frames) {
                EXPECT_TRUE(o.decoder_errors.empty()) << label;
                for (auto& q : o.requests) EXPECT_TRUE(q.head_ok && q.trailer_ok) << label << " code " << q.code;
            }
            for (auto& line : c.expect.lines) EXPECT_TRUE(has_line(r.err, line)) << label << ": " << line << "\n" << r.err;
        }
    }

    // Waits (bounded) until the job reaches `moment`.
    bool reached(Moment moment, const qvemu::TcpPrinter& printer, const std::array<uint8_t, 6>& mac) const {
        const auto limit = std::chrono::seconds(60);
        switch (moment) {
            case Moment::Never: return true;
            case Moment::Preparing:
                return qvtest::wait_until([&] { return qvtest::file_exists(gs_running_); }, 60);
            case Moment::WakeUp: return printer.wait_for_wake_packet(mac, limit);
            case Moment::MachineState: return printer.core().wait_for_requests(qvemu::kCodeMachineState, 1, limit);
            case Moment::Upload: return printer.core().wait_for_request_heads(qvemu::kCodePrint, 1, limit);
            case Moment::PrintRequest: return printer.core().wait_for_requests(qvemu::kCodePrint, 1, limit);
            case Moment::Polling: return printer.core().wait_for_requests(qvemu::kCodeTaskState, 1, limit);
        }
        return false;
    }

    std::string work_, bin_, gs_running_;
};

// The JSON texts the fake printer answers with, to place cuts inside them.
size_t answer_json_length(uint16_t code) {
    qvemu::Script s;
    qvemu::PrinterCore core(s);
    std::string req = qvemu::encode_frame(code, "{\"TaskId\":\"15\"}"), out;
    core.feed(reinterpret_cast<const uint8_t*>(req.data()), req.size(), out);
    return out.size() - 14;
}

// Offsets that end a frame with `json` bytes of text: at each field
// boundary and inside each field (head 2, length 4, code 2, reserved 2,
// JSON length 2, text, trailer 2).
std::vector<std::pair<long, std::string>> cut_points(size_t json) {
    const long n = static_cast<long>(json);
    return {{0, "before the head"},          {1, "inside the head"},      {2, "head|length"},
            {4, "inside the length"},        {6, "length|code"},          {7, "inside the code"},
            {8, "code|reserved"},            {9, "inside reserved"},      {10, "reserved|JSON length"},
            {11, "inside the JSON length"},  {12, "JSON length|text"},    {12 + n / 2, "inside the text"},
            {12 + n - 1, "last text byte missing"}, {12 + n, "text|trailer"}, {13 + n, "inside the trailer"}};
}

TEST_F(FaultMatrix, AnswersCutAtEveryFieldBoundary) {
    std::vector<Cell> cells;
    struct Target {
        const char* name;
        uint16_t code;
    } targets[] = {{"print answer cut", qvemu::kCodePrint},
                   {"task state answer cut", qvemu::kCodeTaskState},
                   {"cancel answer cut", qvemu::kCodeCancel}};
    for (const auto& t : targets) {
        for (const auto& [offset, where] : cut_points(answer_json_length(t.code))) {
            Cell c;
            c.group = t.name;
            c.where = where + (" @" + std::to_string(offset));
            c.script.close_after_bytes = offset;
            c.script.close_code = t.code;
            if (t.code == qvemu::kCodeCancel) {
                c.script.states = {"STARTED"};
                c.signal.at = Moment::Polling;
                c.expect.cancels = 1;
            }
            cells.push_back(c);
        }
    }
    // The whole task state followed by a hang-up: the printer did report
    // the task finished.
    Cell whole;
    whole.group = "task state answer cut";
    whole.where = "whole frame, then closed";
    whole.script.close_after_bytes = static_cast<long>(answer_json_length(qvemu::kCodeTaskState)) + 14;
    whole.script.close_code = qvemu::kCodeTaskState;
    whole.expect.exit_code = 0;
    cells.push_back(whole);
    run_matrix(cells, 100);
}

TEST_F(FaultMatrix, MachineStateAnswerCutAfterWakeUp) {
    // Only after a wake-up does a job read the machine state. A printer
    // that hangs up inside that answer is never ready: the backend polls its
    // ten times and gives up with a connection failure.
    std::vector<Cell> cells;
    for (const auto& [offset, where] : cut_points(answer_json_length(qvemu::kCodeMachineState))) {
        if (where.rfind("inside", 0) == 0 && where != "inside the text") continue;  // boundaries suffice here
        Cell c;
        c.group = "machine state answer cut";
        c.where = where + (" @" + std::to_string(offset));
        c.asleep = true;
        c.script.close_after_bytes = offset;
        c.script.close_code = qvemu::kCodeMachineState;
        c.expect.max_seconds = 40;
        if (offset < static_cast<long>(answer_json_length(qvemu::kCodeMachineState)) + 12) {
            c.expect.exit_code = 1;
            c.expect.lines = {"ALERT:[check machine state] candotask false for long time! "};
        } else {
            // The answer's text arrived whole and says ready (the machine
            // state read does not depend on the trailer); the print request
            // then meets the closed connection.
            c.expect.exit_code = 5;
            c.expect.lines = {"ALERT: alert  [print]] ：打印任务失败！ "};
        }
        cells.push_back(c);
    }
    Cell woke;
    woke.group = "machine state answer cut";
    woke.where = "no cut (control)";
    woke.asleep = true;
    woke.expect.exit_code = 0;
    woke.expect.max_seconds = 20;
    woke.expect.whole_frames = true;
    cells.push_back(woke);
    run_matrix(cells, 200);
}

TEST_F(FaultMatrix, PrintRequestCutWhileTheBackendSendsIt) {
    // The ticket's length depends on the host name: learn it from a job.
    qvtest::PrinterFixture probe;
    ASSERT_NO_FATAL_FAILURE(probe.start(qvemu::Script{}));
    ProcSpec spec = qvtest::scheduler_job("qvback://127.0.0.1", "299");
    spec.stdin_data = document_of(4096, 1);
    ASSERT_TRUE(qvtest::run(spec).exited(0));
    const auto prints = probe.requests_with(qvemu::kCodePrint);
    probe.stop();
    ASSERT_FALSE(prints.empty());
    const long ticket = static_cast<long>(prints[0].json.size());

    const size_t doc = 256 * 1024;
    const long d = static_cast<long>(doc);
    const std::vector<std::pair<long, std::string>> points = {
        {0, "before the head"},        {1, "inside the head"},         {2, "head|length"},
        {4, "inside the length"},      {6, "length|code"},             {7, "inside the code"},
        {8, "code|reserved"},          {10, "reserved|JSON length"},   {11, "inside the JSON length"},
        {12, "JSON length|ticket"},    {12 + ticket / 2, "inside the ticket"},
        {12 + ticket, "ticket|document"}, {12 + ticket + d / 2, "inside the document"},
        {12 + ticket + d, "document|trailer"}, {13 + ticket + d, "inside the trailer"}};
    std::vector<Cell> cells;
    for (const auto& [offset, where] : points) {
        Cell c;
        c.group = "print request cut";
        c.where = where + (" @" + std::to_string(offset));
        c.script.cut_request_after_bytes = offset;
        c.script.cut_request_index = 1;
        c.document_bytes = doc;
        cells.push_back(c);
    }
    // A printer that stops reading mid-document: the send timeout ends it.
    Cell stall;
    stall.group = "print request stalled";
    stall.where = "reading stops in the document";
    stall.script.cut_request_after_bytes = 12 + ticket + 1000;
    stall.script.cut_request_index = 1;
    stall.script.stall_instead_of_close = true;
    stall.document_bytes = 48u << 20;
    stall.expect.max_seconds = 40;
    stall.expect.lines = {"ALERT: alert  [print]] ：打印任务失败！ "};
    cells.push_back(stall);
    run_matrix(cells, 300);
}

TEST_F(FaultMatrix, GarbageStallsAndRestarts) {
    std::vector<Cell> cells;
    auto add = [&](const std::string& group, const std::string& where, std::function<void(Cell&)> setup) {
        Cell c;
        c.group = group;
        c.where = where;
        setup(c);
        cells.push_back(c);
    };
    const std::string over(70000, 'x');
    auto raw = [](uint16_t code, const std::string& json, uint16_t length_field) {
        std::string f = qvemu::encode_frame(code, json);
        f[10] = static_cast<char>(length_field & 0xFF);
        f[11] = static_cast<char>(length_field >> 8);
        return f;
    };
    add("stall", "print answer half sent, then silence", [](Cell& c) {
        // The one cell that waits out the 60 s receive timeout.
        c.script.close_after_bytes = 7;
        c.script.close_code = qvemu::kCodePrint;
        c.script.stall_instead_of_close = true;
        c.expect.max_seconds = 75;
    });
    add("garbage", "print answer not JSON", [](Cell& c) { c.script.non_json_codes = {qvemu::kCodePrint}; });
    add("garbage", "task state not JSON", [](Cell& c) { c.script.non_json_codes = {qvemu::kCodeTaskState}; });
    add("garbage", "cancel answer not JSON", [](Cell& c) {
        c.script.states = {"STARTED"};
        c.script.non_json_codes = {qvemu::kCodeCancel};
        c.signal.at = Moment::Polling;
        c.expect.cancels = 1;
    });
    add("garbage", "HTTP text instead of a frame", [](Cell& c) {
        c.script.raw_frames[qvemu::kCodePrint] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        c.script.close_after_bytes = 1 << 20;
        c.script.close_code = qvemu::kCodePrint;
    });
    add("garbage", "JSON length beyond the frame", [&](Cell& c) {
        c.script.raw_frames[qvemu::kCodePrint] = raw(qvemu::kCodePrint, "{\"ErrorCode\":0,\"TaskId\":\"15\"}", 4000);
        c.script.close_after_bytes = 1 << 20;
        c.script.close_code = qvemu::kCodePrint;
    });
    add("garbage", "JSON length zero", [&](Cell& c) {
        c.script.raw_frames[qvemu::kCodeTaskState] = raw(qvemu::kCodeTaskState, "", 0);
    });
    add("garbage", "task id is a number", [](Cell& c) {
        c.script.raw_json[qvemu::kCodePrint] = "{\"ErrorCode\":0,\"TaskId\":15}";
    });
    add("garbage", "error code is text", [](Cell& c) {
        c.script.raw_json[qvemu::kCodeTaskState] = "{\"ErrorCode\":\"0\",\"State\":\"FINISHED\"}";
    });
    add("size", "task state of 65535 bytes (largest)", [](Cell& c) {
        c.script.oversized_codes = {qvemu::kCodeTaskState};
        c.script.oversized_length = 65535;
        c.expect.exit_code = 0;
        c.expect.whole_frames = true;
    });
    add("size", "task state of 70000 bytes (length wraps)", [&](Cell& c) {
        c.script.raw_frames[qvemu::kCodeTaskState] =
            raw(qvemu::kCodeTaskState, "{\"ErrorCode\":0,\"State\":\"FINISHED\",\"Pad\":\"" + over + "\"}",
                static_cast<uint16_t>((over.size() + 40) & 0xFFFF));
    });
    add("restart", "after the print answer", [](Cell& c) { c.script.close_after_answer = 1; });
    add("restart", "between two polls", [](Cell& c) {
        c.script.states = {"STARTED", "STARTED", "FINISHED"};
        c.script.close_after_answer = 2;
        c.expect.lines = {"INFO:  STARTED"};
    });
    add("restart", "refused connection", [](Cell& c) {
        // Nothing listens on the job's address at all.
        c.asleep = true;
        c.wrong_wake = true;
        c.expect.exit_code = 1;
        c.expect.max_seconds = 20;
    });
    run_matrix(cells, 400);
}

TEST_F(FaultMatrix, SigtermInEveryPhase) {
    std::vector<Cell> cells;
    auto add = [&](const std::string& where, std::function<void(Cell&)> setup) {
        Cell c;
        c.group = "SIGTERM";
        c.where = where;
        setup(c);
        cells.push_back(c);
    };
    add("preparation", [](Cell& c) {
        c.with_ppd_and_slow_gs = true;
        c.signal.at = Moment::Preparing;
        c.expect.killed_by_term = true;
    });
    add("connecting, wake-up wait", [](Cell& c) {
        c.asleep = true;
        c.wrong_wake = true;
        c.signal.at = Moment::WakeUp;
        c.expect.killed_by_term = true;
    });
    add("connecting, machine not ready", [](Cell& c) {
        c.asleep = true;
        c.script.can_do_task = {0};
        c.signal.at = Moment::MachineState;
        c.expect.killed_by_term = true;
        c.expect.max_seconds = 20;
    });
    // The upload finishes, then the cancel goes out with the task id.
    add("transfer (48 MiB)", [](Cell& c) {
        c.document_bytes = 48u << 20;
        c.signal.at = Moment::Upload;
        c.expect.cancels = 1;
        c.expect.whole_frames = true;
        c.expect.lines = {"ALERT: alert  [sig_handler] 取消信号 ", "ALERT: alert  [print]] ：任务已取消，ID为 15"};
    });
    add("awaiting the task id, then refused", [](Cell& c) {
        c.script.delay_code_ms[qvemu::kCodePrint] = 1500;
        c.script.refuse[qvemu::kCodePrint] = {3, "printer busy"};
        c.signal.at = Moment::PrintRequest;
        c.expect.cancels = 0;
        c.expect.whole_frames = true;
        c.expect.lines = {"ALERT: alert  [print]] ：错误信息 printer busy"};
    });
    add("polling", [](Cell& c) {
        c.script.states = {"STARTED"};
        c.signal.at = Moment::Polling;
        c.expect.cancels = 1;
        c.expect.whole_frames = true;
        c.expect.lines = {"ALERT: alert  [print]] ：任务已取消，ID为 15"};
    });
    add("polling, twice at once", [](Cell& c) {
        c.script.states = {"STARTED"};
        c.signal = {Moment::Polling, 2, 0};
        c.expect.cancels = 1;
        c.expect.whole_frames = true;
    });
    add("cancel exchange (second SIGTERM)", [](Cell& c) {
        c.script.states = {"STARTED"};
        c.script.delay_code_ms[qvemu::kCodeCancel] = 1500;
        c.signal = {Moment::Polling, 2, 0.5};
        c.expect.cancels = 1;
        c.expect.whole_frames = true;
        c.expect.lines = {"ALERT: 打印任务取消成功！task canceled"};
    });
    add("cancel exchange, cancel refused", [](Cell& c) {
        c.script.states = {"STARTED"};
        c.script.refuse[qvemu::kCodeCancel] = {4, "cannot cancel"};
        c.signal.at = Moment::Polling;
        c.expect.cancels = 1;
        c.expect.lines = {"ALERT: alert  [sig_handler cancel]] ：错误信息 cannot cancel"};
    });
    add("cancel exchange, printer silent", [](Cell& c) {
        c.script.states = {"STARTED"};
        c.script.silent_codes = {qvemu::kCodeCancel};
        c.signal.at = Moment::Polling;
        c.expect.cancels = 1;
        c.expect.max_seconds = 75;
    });
    run_matrix(cells, 500);
}

}  // namespace
