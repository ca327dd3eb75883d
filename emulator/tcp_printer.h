#pragma once
// The fake printer on TCP: serves a PrinterCore on one address and port, one
// connection at a time, on its own thread. A scripted stall keeps the
// connection open and unread until stop(). Optionally asleep until a
// Wake-on-LAN packet for its hardware address arrives.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "owned_fd.h"
#include "printer_core.h"

namespace qvemu {

struct TcpOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 16002;
    // When set, the job port stays closed (connections are refused) until a
    // magic packet for this hardware address arrives on UDP wake_port of any
    // local address.
    std::optional<std::array<uint8_t, 6>> wake_mac;
    uint16_t wake_port = 9;
};

// "aa:bb:cc:dd:ee:ff" (any case, ':' or '-') into bytes.
bool parse_hardware_address(const std::string& text, std::array<uint8_t, 6>& out);
// The 102-byte magic packet that wakes `mac`.
std::string magic_packet(const std::array<uint8_t, 6>& mac);

class TcpPrinter {
public:
    TcpPrinter(Script script, TcpOptions options);
    ~TcpPrinter();
    TcpPrinter(const TcpPrinter&) = delete;
    TcpPrinter& operator=(const TcpPrinter&) = delete;

    // Binds (the job port, or the wake port when asleep) and starts the
    // thread. False with the reason when a socket cannot be set up.
    bool start(std::string* why);
    // Stops the thread and closes every socket; idempotent.
    void stop();

    const PrinterCore& core() const { return core_; }
    // A condition the user can fix at the printer (see Script::condition).
    void set_condition(std::optional<std::string> cause) { core_.set_condition(std::move(cause)); }
    // Every datagram seen on the wake port, in order.
    std::vector<std::string> wake_packets() const;
    bool listening() const { return listening_; }
    int connections() const { return connections_; }

    // Events, each wait bounded; true when the event came in time:
    // `count` connections have been accepted since start().
    bool wait_for_connections(int count, std::chrono::milliseconds timeout) const;
    // The magic packet for `mac` has arrived on the wake port.
    bool wait_for_wake_packet(const std::array<uint8_t, 6>& mac, std::chrono::milliseconds timeout) const;

private:
    void run();
    bool open_listener(std::string* why);

    PrinterCore core_;
    TcpOptions options_;
    OwnedFd listen_fd_;
    OwnedFd wake_fd_;
    OwnedFd stop_read_, stop_write_;  // a byte here ends the thread
    std::thread thread_;
    std::atomic<bool> listening_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;  // a connection or a packet came
    std::vector<std::string> wake_packets_;
};

}  // namespace qvemu
