/*
 * Runs the fake printer's network side on one background thread: a single poll loop in run()
 * watches a stop pipe, an optional UDP wake socket, and either the listening socket or the one
 * connected client, feeding client bytes to the PrinterCore and sending back whatever it answers.
 * start() must come first; it opens the pipe and the sockets and then launches run(), and stop()
 * writes a byte to the pipe, joins the thread and closes every descriptor. When asleep, the TCP
 * listener is opened only from inside run(), once a datagram equal to the magic packet arrives.
 * The mutex and condition variable guard the wake packets and the connection count, which other
 * threads read and wait on.
 */
#include "tcp_printer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qvemu {
namespace {

// Returns -1 for any character that is not a hex digit, which parse_hardware_address treats as a
// malformed address.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Loops because send may take only part of the buffer; EINTR is retried, and an error or a
// zero-byte send returns false so the caller drops the client. MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE.
bool send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Exactly 17 characters: hex pairs start at offsets 0, 3, ..., 15 and separators sit at 2, 5, ...,
// 14, each checked on its own, so a mixed form such as "01-23:45-67:89-ab" is accepted too.
bool parse_hardware_address(const std::string& text, std::array<uint8_t, 6>& out) {
    if (text.size() != 17) return false;
    for (int i = 0; i < 6; ++i) {
        int hi = hex_digit(text[3 * i]), lo = hex_digit(text[3 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        if (i < 5 && text[3 * i + 2] != ':' && text[3 * i + 2] != '-') return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Six 0xFF bytes followed by sixteen copies of the six-byte address: 6 + 16 * 6 = 102 bytes.
std::string magic_packet(const std::array<uint8_t, 6>& mac) {
    std::string p(6, '\xFF');
    for (int rep = 0; rep < 16; ++rep) p.append(reinterpret_cast<const char*>(mac.data()), mac.size());
    return p;
}

TcpPrinter::TcpPrinter(Script script, TcpOptions options)
    : core_(std::move(script)), options_(std::move(options)) {}

TcpPrinter::~TcpPrinter() { stop(); }

// SO_REUSEADDR lets the port be bound again right after an earlier run closed it. The socket lives
// in a local OwnedFd until every step has succeeded, so a failed bind or listen closes it, and
// listening_ becomes true only on success.
bool TcpPrinter::open_listener(std::string* why) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1) {
        if (why) *why = "not an IPv4 address: " + options_.address;
        return false;
    }
    OwnedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd.get(), 8) != 0) {
        if (why) *why = "listening on " + options_.address + ":" + std::to_string(options_.port) + ": " + strerror(errno);
        return false;
    }
    listen_fd_ = std::move(fd);
    listening_ = true;
    return true;
}

// A second call while the thread runs returns true and changes nothing. The pipe is created before
// any socket so that the failure paths can call stop() to close whatever was already opened.
bool TcpPrinter::start(std::string* why) {
    if (thread_.joinable()) return true;
    int stop_pipe[2];
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
        if (why) *why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    stop_read_.reset(stop_pipe[0]);
    stop_write_.reset(stop_pipe[1]);
    if (options_.wake_mac) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(options_.wake_port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);  // the packet goes to the broadcast address
        wake_fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int on = 1;
        if (!wake_fd_.valid() || setsockopt(wake_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(wake_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (why) *why = "binding UDP wake port " + std::to_string(options_.wake_port) + ": " + strerror(errno);
            stop();
            return false;
        }
    } else if (!open_listener(why)) {
        stop();
        return false;
    }
    // Started last, so run() sees every descriptor already in place.
    thread_ = std::thread(&TcpPrinter::run, this);
    return true;
}

void TcpPrinter::stop() {
    if (thread_.joinable()) {
        char c = 'x';
        // The byte makes the pipe's read end readable, which run() checks before any other event
        // and then leaves its loop.
        if (::write(stop_write_.get(), &c, 1) < 0) {
        }
        // Joined before the descriptors are reset, so the thread is never polling a descriptor
        // that has just been closed.
        thread_.join();
    }
    listen_fd_.reset();
    wake_fd_.reset();
    stop_read_.reset();
    stop_write_.reset();
    listening_ = false;
}

std::vector<std::string> TcpPrinter::wake_packets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return wake_packets_;
}

// The predicate form returns at once when the count was already reached and rides out spurious
// wakeups; false means the timeout passed first.
bool TcpPrinter::wait_for_connections(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

// Only a datagram equal, byte for byte, to the 102-byte packet for this address counts as the wake
// event.
bool TcpPrinter::wait_for_wake_packet(const std::array<uint8_t, 6>& mac, std::chrono::milliseconds timeout) const {
    const std::string packet = magic_packet(mac);
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::find(wake_packets_.begin(), wake_packets_.end(), packet) != wake_packets_.end();
    });
}

void TcpPrinter::run() {
    OwnedFd client;
    bool stalled = false;  // a scripted hang: the connection stays, unread
    std::vector<uint8_t> buf(64 * 1024);
    std::string out;
    for (;;) {
        // At most three descriptors: the stop pipe, the wake socket, and either the client or the
        // listener.
        pollfd fds[3];
        int n = 0;
        fds[n++] = {stop_read_.get(), POLLIN, 0};
        int wake_i = -1, listen_i = -1, client_i = -1;
        if (wake_fd_.valid()) {
            wake_i = n;
            fds[n++] = {wake_fd_.get(), POLLIN, 0};
        }
        // While a client is connected the listener is not polled, so later connections wait in the
        // backlog; a stalled client is not polled either, so its bytes stay unread in the socket.
        if (client.valid()) {
            if (!stalled) {
                client_i = n;
                fds[n++] = {client.get(), POLLIN, 0};
            }
        } else if (listen_fd_.valid()) {
            listen_i = n;
            fds[n++] = {listen_fd_.get(), POLLIN, 0};
        }
        // Any poll error other than EINTR ends the thread.
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (wake_i >= 0 && (fds[wake_i].revents & POLLIN)) {
            char pkt[2048];
            ssize_t got = recv(wake_fd_.get(), pkt, sizeof pkt, 0);
            // Zero-length datagrams are recorded as well; only a recv error is skipped.
            if (got >= 0) {
                std::string packet(pkt, static_cast<size_t>(got));
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    wake_packets_.push_back(packet);
                }
                changed_.notify_all();
                // Opened only while no listener exists; a failure is ignored, so the printer stays
                // asleep and the next matching packet tries again.
                if (!listen_fd_.valid() && packet == magic_packet(*options_.wake_mac)) open_listener(nullptr);
            }
        }
        if (listen_i >= 0 && (fds[listen_i].revents & POLLIN)) {
            client.reset(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.valid()) {
                // Each new connection starts the core with a fresh stream.
                core_.reset_stream();
                {
                    // Counted under the lock, so that a waiter cannot miss it.
                    std::lock_guard<std::mutex> lock(mu_);
                    ++connections_;
                }
                changed_.notify_all();
            }
        }
        if (client_i >= 0 && fds[client_i].revents) {
            ssize_t got = recv(client.get(), buf.data(), buf.size(), 0);
            // Zero bytes means the peer closed; the client is dropped and the listener is polled
            // again on the next round.
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                client.reset();
                continue;
            }
            out.clear();
            PrinterCore::Action action = core_.feed(buf.data(), static_cast<size_t>(got), out);
            // An empty answer counts as sent, so a request that gets no reply keeps the connection
            // open.
            bool sent = out.empty() || send_all(client.get(), out);
            if (!sent || action == PrinterCore::Action::Close) client.reset();
            else if (action == PrinterCore::Action::Stall) stalled = true;
        }
    }
}

}  // namespace qvemu
