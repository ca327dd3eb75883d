#pragma once
// A printer's discovery responder: waits for a probe datagram and answers
// the sender with a scripted list of datagrams.
#include <string>
#include <vector>

#include "owned_fd.h"

namespace qvemu {

struct DiscoveryScript {
    // Datagrams sent back for each probe, in this order; empty: stay silent.
    std::vector<std::string> replies;
    // How many times the whole list is sent per probe.
    int repeat = 1;
    // When set, only a probe with exactly this text is answered.
    std::string only_probe;
    // Pause before answering, and between the datagrams of one answer.
    int delay_ms = 0;
    int pace_ms = 0;
};

struct Probe {
    std::string source_ip;
    int source_port = 0;
    std::string text;  // the bytes received, as they came
    int answered = 0;  // datagrams sent back
};

class DiscoveryResponder {
public:
    DiscoveryResponder() = default;
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Binds a broadcast-capable UDP socket; bind_ip "0.0.0.0" receives the
    // broadcasts of every interface.
    bool open(const std::string& bind_ip, int port, std::string* why);
    // Waits up to timeout_ms for one probe and answers it. False on timeout
    // or error (with *why set on error).
    bool serve_one(const DiscoveryScript& script, int timeout_ms, Probe* probe, std::string* why);

private:
    OwnedFd fd_;
};

// Bytes made printable for a log line: \n, \xNN and \\ escapes.
std::string printable(const std::string& bytes);
// "41 42" or "4142" -> "AB"; false on odd or non-hex input.
bool from_hex(const std::string& hex, std::string* bytes);

}  // namespace qvemu
