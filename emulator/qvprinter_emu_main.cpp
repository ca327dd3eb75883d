// qvprinter-emu: the fake printer as a program, for demos, benchmarks and
// tests that run the real backend against it.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tcp_printer.h"

namespace {

// Printed to standard output for --help and to standard error after every argument error, so it
// must list what the parser in main accepts.
const char kUsage[] =
    "usage: qvprinter-emu [options]\n"
    "Serves the printer job protocol on TCP until SIGTERM or SIGINT.\n"
    "  --address A           IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N              TCP port (default 16002)\n"
    "  --wake-mac MAC        stay asleep (connections refused) until a Wake-on-LAN\n"
    "                        packet for MAC arrives on UDP port 9\n"
    "  --wake-port N         UDP port for the wake packet (default 9)\n"
    "  --states S1,S2,...    task states, one per state query; the last repeats\n"
    "                        (default FINISHED)\n"
    "  --error-cause TEXT    \"ErrorCause\" sent with the state ERROR\n"
    "  --can-do-task V,...   machine-state answers: 1 true, 0 false, -1 key absent\n"
    "  --refuse CODE:ERR:TEXT  refuse a message code with ErrorCode ERR and TEXT\n"
    "  --query-response TEXT \"QueryReponse\" of the configuration answer\n"
    "  --model-type TEXT     \"MfpModelType\" of the configuration answer\n"
    "  --task-id TEXT        task id handed out for a print request (default 15)\n"
    "  --raw CODE:JSON       answer CODE with this JSON text verbatim\n"
    "  --close-after CODE:N  cut the connection after N bytes of the answer to CODE\n"
    "                        (CODE 0: any)\n"
    "  --silent CODE         never answer CODE\n"
    "  --silent-from K       never answer from the K-th request on\n"
    "  --non-json CODE       answer CODE with a text that is not JSON\n"
    "  --oversized CODE      pad the JSON answer to CODE to 40000 bytes\n"
    "  --zero-byte CODE      put a zero byte inside the JSON answer to CODE\n"
    "  --delay-ms N          wait N ms before each answer\n"
    "  --log FILE            one line per request received (default: standard output)\n"
    "  --save-documents DIR  write the document of each print request to\n"
    "                        DIR/document-K (K = 1, 2, ...) and log \"saved PATH\"\n"
    "  --help                this text\n";

// Written only by on_signal; volatile sig_atomic_t is the type a handler may safely set, and the
// main loop checks it every 50 ms.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// With max_parts, the last part keeps the rest of the text, separators included: split("5:3:busy:
// later", ':', 3) gives "5", "3", "busy: later". Empty text gives one empty part, and "a," gives
// "a" and "".
std::vector<std::string> split(const std::string& text, char sep, size_t max_parts = 0) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        if (pos == std::string::npos || (max_parts && parts.size() + 1 == max_parts)) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// Base 10, and the whole text must be consumed, so "12x" fails; errno catches values out of range
// for long. The empty check is needed because strtol would leave end on the terminating zero and
// report success.
bool to_long(const std::string& text, long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// A message code must fit in 16 bits: 0 through 65535.
bool to_code(const std::string& text, uint16_t& out) {
    long v;
    if (!to_long(text, v) || v < 0 || v > 0xFFFF) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

// Replaces CR and LF with spaces so that every request stays on a single log line.
std::string one_line(const std::string& text) {
    std::string out;
    for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

// Returns 2, which main uses as the exit status for every bad argument.
int usage_error(const std::string& what) {
    fprintf(stderr, "qvprinter-emu: %s\n%s", what.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    qvemu::Script script;
    qvemu::TcpOptions options;
    std::string log_path;
    std::string save_dir;
    // Every option other than --help takes exactly one value; when its check fails, the chain
    // falls through to the final "bad option" branch rather than reporting the value on its own.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        // Also catches a trailing --help-less option with no value, before argv[++i] could read
        // past the end.
        if (i + 1 >= argc) return usage_error("missing value for " + arg);
        std::string val = argv[++i];
        long n = 0;
        uint16_t code = 0;
        if (arg == "--address") {
            options.address = val;
        } else if (arg == "--port" && to_long(val, n) && n > 0 && n < 65536) {
            options.port = static_cast<uint16_t>(n);
        } else if (arg == "--wake-port" && to_long(val, n) && n > 0 && n < 65536) {
            options.wake_port = static_cast<uint16_t>(n);
        } else if (arg == "--wake-mac") {
            std::array<uint8_t, 6> mac;
            if (!qvemu::parse_hardware_address(val, mac)) return usage_error("bad hardware address " + val);
            options.wake_mac = mac;
        } else if (arg == "--states") {
            script.states = split(val, ',');
        } else if (arg == "--error-cause") {
            script.error_cause = val;
        } else if (arg == "--can-do-task") {
            // Cleared so that a repeated --can-do-task replaces the earlier list instead of
            // appending to it.
            script.can_do_task.clear();
            for (auto& v : split(val, ',')) {
                if (!to_long(v, n)) return usage_error("bad --can-do-task " + val);
                script.can_do_task.push_back(static_cast<int>(n));
            }
        } else if (arg == "--refuse") {
            // At most three parts, so the text may contain colons itself; the error number must
            // parse as a long, but any value passes.
            auto parts = split(val, ':', 3);
            if (parts.size() != 3 || !to_code(parts[0], code) || !to_long(parts[1], n))
                return usage_error("bad --refuse " + val);
            script.refuse[code] = {static_cast<int>(n), parts[2]};
        } else if (arg == "--query-response") {
            script.query_response = val;
        } else if (arg == "--model-type") {
            script.model_type = val;
        } else if (arg == "--task-id") {
            script.task_id = val;
        } else if (arg == "--raw") {
            // Split into two parts only, so the colons inside the JSON stay with it: "7:{\"a\":1}"
            // gives code 7 and {"a":1}.
            auto parts = split(val, ':', 2);
            if (parts.size() != 2 || !to_code(parts[0], code)) return usage_error("bad --raw " + val);
            script.raw_json[code] = parts[1];
        } else if (arg == "--close-after") {
            // Unlimited split, so exactly one colon is required; only one close rule is kept, and
            // a later option overwrites an earlier one.
            auto parts = split(val, ':');
            if (parts.size() != 2 || !to_code(parts[0], code) || !to_long(parts[1], n) || n < 0)
                return usage_error("bad --close-after " + val);
            script.close_code = code;
            script.close_after_bytes = n;
        } else if (arg == "--silent" && to_code(val, code)) {
            script.silent_codes.insert(code);
        } else if (arg == "--silent-from" && to_long(val, n) && n > 0) {
            script.silent_from = static_cast<int>(n);
        } else if (arg == "--non-json" && to_code(val, code)) {
            script.non_json_codes.insert(code);
        } else if (arg == "--oversized" && to_code(val, code)) {
            script.oversized_codes.insert(code);
        } else if (arg == "--zero-byte" && to_code(val, code)) {
            script.zero_byte_codes.insert(code);
        } else if (arg == "--delay-ms" && to_long(val, n) && n >= 0) {
            script.delay_ms = static_cast<int>(n);
        } else if (arg == "--log") {
            log_path = val;
        } else if (arg == "--save-documents") {
            save_dir = val;
            script.keep_documents = true;
        } else {
            return usage_error("bad option " + arg + " " + val);
        }
    }

    // An empty path or "-" keeps standard output; a file is opened in append mode, so repeated
    // runs add to it.
    FILE* log = stdout;
    if (!log_path.empty() && log_path != "-") {
        log = fopen(log_path.c_str(), "a");
        if (!log) return usage_error("cannot open log " + log_path + ": " + strerror(errno));
    }

    // Handlers before the thread starts, so it inherits nothing surprising.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Ignored so that writing to a closed connection reports an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    qvemu::TcpPrinter printer(script, options);
    std::string why;
    if (!printer.start(&why)) {
        fprintf(stderr, "qvprinter-emu: %s\n", why.c_str());
        return 1;
    }
    // With a wake address, start() binds only the UDP port, so the first line says "asleep"; the
    // "listening" line follows in flush_log once the listener opens.
    fprintf(log, "%s %s:%u\n", options.wake_mac ? "asleep" : "listening", options.address.c_str(),
            options.port);
    fflush(log);

    // Counts of entries already written, so that each flush logs only what arrived since the
    // previous one.
    size_t logged = 0, wakes_logged = 0, documents_saved = 0;
    // Written whole under a temporary name first, so that a reader never
    // sees a document that is still being written.
    auto save_document = [&](const std::string& bytes) {
        // The number is taken before writing, so a failed save still uses up its K and the next
        // document gets K + 1.
        const std::string path = save_dir + "/document-" + std::to_string(++documents_saved);
        const std::string partial = path + ".part";
        FILE* f = fopen(partial.c_str(), "wb");
        // The rename happens only when every byte was written and the close succeeded; otherwise
        // the ".part" file may be left behind and a "not saved" line is logged.
        bool ok = f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (f && fclose(f) != 0) ok = false;
        if (ok && rename(partial.c_str(), path.c_str()) == 0)
            fprintf(log, "saved %s\n", path.c_str());
        else
            fprintf(log, "not saved %s: %s\n", path.c_str(), strerror(errno));
    };
    bool was_listening = printer.listening();
    auto flush_log = [&] {
        // wake_packets() returns a copy taken under the printer's lock, so the loop reads it
        // without holding that lock.
        auto wakes = printer.wake_packets();
        for (; wakes_logged < wakes.size(); ++wakes_logged) {
            fprintf(log, "wake bytes=%zu hex=", wakes[wakes_logged].size());
            for (unsigned char c : wakes[wakes_logged]) fprintf(log, "%02x", c);
            fputc('\n', log);
        }
        if (!was_listening && printer.listening()) {
            was_listening = true;
            fprintf(log, "listening %s:%u\n", options.address.c_str(), options.port);
        }
        // Checking the count first avoids copying the whole request list when nothing new came in.
        if (printer.core().request_count() > logged) {
            auto reqs = printer.core().requests();
            for (; logged < reqs.size(); ++logged) {
                const auto& r = reqs[logged];
                fprintf(log, "request code=%u json=%s doc_bytes=%llu sha256=%s\n", r.code, one_line(r.json).c_str(),
                        static_cast<unsigned long long>(r.doc_length), r.doc_sha256.c_str());
                // Only print requests carry a document to save, and only when a directory was
                // given.
                if (!save_dir.empty() && r.code == qvemu::kCodePrint) save_document(r.doc);
            }
        }
        fflush(log);
    };
    // Polling every 50 ms; a signal interrupts nanosleep early, so the loop notices g_stop without
    // waiting out the pause.
    while (!g_stop) {
        timespec pause{0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        flush_log();
    }
    // Stopping the thread before the last flush lets requests that arrived in the final moments
    // still reach the log.
    printer.stop();
    flush_log();
    if (log != stdout) fclose(log);
    return 0;
}
