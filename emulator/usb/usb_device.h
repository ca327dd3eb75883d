#pragma once
// The emulated USB printer itself: the usbfs ioctls of one device node and
// its URBs. Bulk OUT data goes into the same protocol core as the TCP fake
// printer; its answers come back on bulk IN in packets of 512 bytes, in one
// piece or several as the test asks.
// Putting the device on a bus is the testbed's business (usb_testbed.h).
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "printer_core.h"

typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace qvemu {

constexpr uint16_t kUsbVendor = 0x206D;

// What the device saw, for the tests.
struct UsbCounters {
    int opens = 0;          // sessions (capability queries, one per libusb open)
    int claims = 0;         // interface claims, with or without driver detach
    int releases = 0;
    int resets = 0;
    int out_transfers = 0;  // bulk OUT URBs, empty ones included
    int empty_out_transfers = 0;
    uint64_t out_bytes = 0;
    int in_transfers = 0;   // bulk IN URBs submitted
    int in_answered = 0;    // bulk IN URBs that carried data back
    int discarded = 0;      // URBs the host gave up on (timeouts)
    std::vector<unsigned long> unknown_requests;  // ioctls left unanswered
};

// One reference to the client's URB as umockdev resolved it. The URB's
// memory lives as long as some owner holds it; the last owner lets it go.
class UrbRef {
public:
    UrbRef() = default;
    // Takes over a reference the caller already holds.
    explicit UrbRef(UMockdevIoctlData* data) : data_(data) {}
    ~UrbRef() { reset(); }
    UrbRef(const UrbRef&) = delete;
    UrbRef& operator=(const UrbRef&) = delete;
    UrbRef(UrbRef&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    UrbRef& operator=(UrbRef&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
        }
        return *this;
    }
    UMockdevIoctlData* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }
    void reset();

private:
    UMockdevIoctlData* data_ = nullptr;
};

class UsbPrinter {
public:
    UsbPrinter(uint16_t product_id, const Script& script, std::string devnode);
    ~UsbPrinter();
    UsbPrinter(const UsbPrinter&) = delete;
    UsbPrinter& operator=(const UsbPrinter&) = delete;

    uint16_t product_id() const { return product_id_; }
    const std::string& devnode() const { return devnode_; }
    PrinterCore& core() { return core_; }
    UsbCounters counters() const;

    // Pulls the plug: transfers in flight end with -ESHUTDOWN, every later
    // request fails with ENODEV, as the kernel does for a vanished device.
    void unplug();
    // Pulls the plug by itself once the host has sent this many bytes
    // (counted in whole transfers: the transfer that would reach the mark
    // is refused).
    void unplug_after_out_bytes(uint64_t bytes);
    bool unplugged() const;
    // Bytes the device sends back as one answer, after those already
    // waiting: frames the core would never make.
    void queue_raw_answer(std::string bytes);
    // Another program holds the interface: claims fail with EBUSY.
    void refuse_claims(bool refuse);
    // The device writes each later answer in pieces of these sizes (the
    // rest in one last piece); every piece ends its transfer on the host with
    // a short packet. Empty: one piece per answer.
    void answer_in_pieces(std::vector<size_t> sizes);
    // Whether a piece that fills its last packet exactly is followed by a
    // zero-length packet (default). Without it the host's transfer goes on
    // waiting after the piece and ends only at its timeout.
    void send_zero_length_packets(bool send);
    // The OUT endpoint takes nothing (it NAKs, as a printer with a full
    // buffer does): write transfers wait until the host gives up on them.
    void stall_out(bool stall);

    // The ioctl entry, called on umockdev's worker thread.
    bool handle(UMockdevIoctlClient* client);

private:
    struct Urb {
        Urb() = default;
        explicit Urb(UrbRef ref) : data(std::move(ref)) {}
        UrbRef data;
        int status = 0;
        int actual_length = 0;
        std::string filled;  // IN data gathered so far, copied out when reaped
    };
    static constexpr size_t kMaxPacket = 512;  // wMaxPacketSize of both bulk endpoints

    bool submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    // False when there is nothing to reap yet.
    bool reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void new_session(UMockdevIoctlClient* client);
    void drop_urbs();
    // Moves waiting packets into the IN transfer; true when it is complete.
    bool fill_in_urb(Urb& urb);
    bool accept_out(Urb& urb);
    void queue_packets(const std::string& answer);
    // Writes status, length and gathered data back into the client's URB.
    bool hand_back(Urb& urb);

    const uint16_t product_id_;
    const std::string devnode_;
    PrinterCore core_;

    mutable std::mutex mu_;
    UsbCounters counters_;
    bool unplugged_ = false;
    bool refuse_claims_ = false;
    std::optional<uint64_t> unplug_mark_;
    UMockdevIoctlClient* session_ = nullptr;  // identity only, never used
    std::vector<Urb> done_;        // completed, waiting to be reaped
    std::vector<Urb> pending_in_;  // IN URBs waiting for an answer
    std::vector<Urb> pending_out_;  // OUT URBs held by a stalled endpoint
    std::vector<Urb> discarded_;
    std::deque<std::string> packets_;  // on their way to the host, front first
    std::vector<size_t> pieces_;
    bool zero_length_packets_ = true;
    bool stall_out_ = false;
};

}  // namespace qvemu
