// qvdiscovery-emu: a fake printer's discovery responder, to be run inside a
// private network namespace.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "discovery_responder.h"

namespace {

// Set by the handler and read by the main loop; `volatile sig_atomic_t` is the type a signal
// handler may write.
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

void usage(FILE* to) {
    fputs(
        "usage: qvdiscovery-emu [options]\n"
        "Answers discovery probes (UDP) with scripted datagrams until SIGTERM/SIGINT.\n"
        "  --bind ADDR        local IPv4 address to listen on (default 0.0.0.0)\n"
        "  --port N           UDP port (default 15999)\n"
        "  --reply TEXT       a datagram to send back; repeat for several\n"
        "                     (e.g. --reply 'Quorvanta.Model text.aa:bb:cc:dd:ee:ff')\n"
        "  --reply-hex HEX    a datagram given as hex bytes (zero bytes, garbage)\n"
        "  --repeat N         send the whole reply list N times per probe (default 1)\n"
        "  --only-probe TEXT  answer only probes with exactly this text\n"
        "  --delay-ms N       wait before answering (default 0)\n"
        "  --pace-ms N        wait between the datagrams of one answer (default 0)\n"
        "  --probes N         exit after N probes (default: never)\n"
        "  --help             this text\n"
        "Without --reply it logs probes and stays silent.\n"
        "Log on standard error: 'listening on ADDR:PORT', then one line per probe:\n"
        "  probe from IP:PORT \"TEXT\" (N bytes), answered K\n",
        to);
}

bool number(const char* text, int* value) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // Rejects an empty value, trailing characters ("12x"), negatives and anything above 1000000.
    // The accepted range 0..1000000 always fits an int.
    if (!*text || *end || v < 0 || v > 1000000) return false;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    qvemu::DiscoveryScript script;
    std::string bind_ip = "0.0.0.0";
    int port = 15999;
    int probes = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            usage(stdout);
            return 0;
        }
        // Every option but --help takes a value, so an option in last place, known or not, ends
        // here.
        if (i + 1 >= argc) {
            fprintf(stderr, "qvdiscovery-emu: unknown or incomplete option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        // An unknown option that is not last still consumes the next argument, and both are
        // reported at the bad-option message below.
        const char* value = argv[++i];
        bool ok = true;
        if (arg == "--bind") {
            bind_ip = value;
        } else if (arg == "--port") {
            // Ports 1 to 65535 only.
            ok = number(value, &port) && port > 0 && port < 65536;
        } else if (arg == "--reply") {
            script.replies.emplace_back(value);
        } else if (arg == "--reply-hex") {
            std::string bytes;
            ok = qvemu::from_hex(value, &bytes);
            // The bytes are kept even when decoding failed, but then `ok` is false and the program
            // exits before using them.
            script.replies.push_back(bytes);
        } else if (arg == "--repeat") {
            // --repeat 0 is allowed and makes every probe go unanswered.
            ok = number(value, &script.repeat);
        } else if (arg == "--only-probe") {
            script.only_probe = value;
        } else if (arg == "--delay-ms") {
            ok = number(value, &script.delay_ms);
        } else if (arg == "--pace-ms") {
            ok = number(value, &script.pace_ms);
        } else if (arg == "--probes") {
            // --probes 0 exits right after "listening", because the loop condition fails at once.
            ok = number(value, &probes);
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "qvdiscovery-emu: bad option %s %s\n", arg.c_str(), value);
            usage(stderr);
            return 2;
        }
    }

    // `sa_flags` stays zero.
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    qvemu::DiscoveryResponder responder;
    std::string why;
    if (!responder.open(bind_ip, port, &why)) {
        fprintf(stderr, "qvdiscovery-emu: %s\n", why.c_str());
        return 1;
    }
    fprintf(stderr, "qvdiscovery-emu: listening on %s:%d\n", bind_ip.c_str(), port);
    fflush(stderr);

    int served = 0;
    // `probes` stays -1 unless given, which means no limit. The 200 ms wait in `serve_one` bounds
    // how long a stop request waits before `g_stop` is seen.
    while (!g_stop && (probes < 0 || served < probes)) {
        qvemu::Probe probe;
        if (!responder.serve_one(script, 200, &probe, &why)) {
            // `why` is set only on a real socket error, and that error ends the program, so it
            // stays empty across quiet timeouts and interrupted waits.
            if (!why.empty()) {
                fprintf(stderr, "qvdiscovery-emu: %s\n", why.c_str());
                return 1;
            }
            continue;
        }
        // Probes skipped by --only-probe also count toward --probes, and they are logged with
        // "answered 0".
        ++served;
        fprintf(stderr, "qvdiscovery-emu: probe from %s:%d \"%s\" (%zu bytes), answered %d\n",
                probe.source_ip.c_str(), probe.source_port, qvemu::printable(probe.text).c_str(),
                probe.text.size(), probe.answered);
        fflush(stderr);
    }
    return 0;
}
