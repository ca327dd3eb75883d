/*
 * Implements the UDP side of a fake printer's discovery. `open` creates and binds a datagram
 * socket kept in `fd_`, with broadcast and address reuse turned on. `serve_one` then waits on that
 * socket for a single datagram and records its sender and bytes in a `Probe`. Unless the script's
 * probe filter rejects it, `serve_one` sends the scripted replies back to the sender's address.
 * `open` has to succeed before `serve_one` is used. `printable` and `from_hex` are helpers for log
 * lines and for building replies from hex text.
 */
#include "discovery_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qvemu {

bool DiscoveryResponder::open(const std::string& bind_ip, int port, std::string* why) {
    // `reset` first closes any socket an earlier `open` left in `fd_`, so calling `open` again
    // replaces the old socket rather than leaking it.
    fd_.reset(socket(AF_INET, SOCK_DGRAM, 0));
    if (!fd_.valid()) {
        *why = std::string("socket: ") + strerror(errno);
        return false;
    }
    const int on = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // `inet_pton` returns 1 only for a valid dotted IPv4 text; 0 (bad text) and -1 both take this
    // branch.
    if (inet_pton(AF_INET, bind_ip.c_str(), &address.sin_addr) != 1) {
        *why = "not an IPv4 address: " + bind_ip;
        return false;
    }
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *why = "bind " + bind_ip + ":" + std::to_string(port) + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool DiscoveryResponder::serve_one(const DiscoveryScript& script, int timeout_ms, Probe* probe,
                                   std::string* why) {
    pollfd waiting{fd_.get(), POLLIN, 0};
    const int ready = poll(&waiting, 1, timeout_ms);
    // A signal interrupting the wait (EINTR) or a timeout (ready 0) returns false with `*why` left
    // untouched, which the caller reads as "nothing happened" and not as an error.
    if (ready < 0 && errno != EINTR) *why = std::string("poll: ") + strerror(errno);
    if (ready <= 0) return false;

    char buffer[2048];
    sockaddr_in source{};
    socklen_t source_len = sizeof source;
    // `MSG_DONTWAIT` makes a datagram that vanished after `poll` give EAGAIN, a quiet false,
    // instead of blocking. Datagrams longer than 2048 bytes arrive cut to 2048.
    const ssize_t got = recvfrom(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&source), &source_len);
    if (got < 0) {
        if (errno != EAGAIN && errno != EINTR) *why = std::string("recvfrom: ") + strerror(errno);
        return false;
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &source.sin_addr, ip, sizeof ip);
    *probe = Probe{ip, ntohs(source.sin_port), std::string(buffer, static_cast<size_t>(got)), 0};

    // A filtered probe still counts as served (true) with `answered` 0.
    if (!script.only_probe.empty() && probe->text != script.only_probe) return true;
    if (script.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.delay_ms));
    bool first = true;
    for (int round = 0; round < script.repeat; ++round) {
        for (const auto& reply : script.replies) {
            // The pause falls only between datagrams. For example, 3 replies with repeat 2 give 6
            // sends and 5 pauses.
            if (!first && script.pace_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(script.pace_ms));
            first = false;
            // `answered` counts only the sends that went out whole.
            if (sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&source),
                       source_len) == static_cast<ssize_t>(reply.size())) {
                ++probe->answered;
            }
        }
    }
    return true;
}

std::string printable(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

bool from_hex(const std::string& hex, std::string* bytes) {
    std::string digits;
    for (char c : hex) {
        // Spaces and colons may appear anywhere, so "aa:bb" and "a a b b" both give two bytes.
        if (c == ' ' || c == ':') continue;
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.size() % 2 != 0) return false;
    // Cleared only after the input has passed both checks, so on false `*bytes` keeps its old
    // content. Empty input gives true with no bytes.
    bytes->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes->push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

}  // namespace qvemu
