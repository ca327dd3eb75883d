#pragma once
// The fake printer on USB: umockdev devices 0x206D:<product id> with a printer
// interface 0 and bulk endpoints 0x01/0x81, whose usbfs ioctls are answered
// here. Bulk OUT data goes into the same protocol core as the TCP fake
// printer; its answers come back on bulk IN, one response per transfer.
//
// Programs reach the devices through umockdev's preload library: a child
// started with preload_env() (it inherits UMOCKDEV_DIR), or this process
// itself after run_under_preload(). The ioctls are answered on umockdev's own
// worker thread of this process.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "printer_core.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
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

    // The ioctl entry, called on umockdev's worker thread.
    bool handle(UMockdevIoctlClient* client);

private:
    struct Urb {
        UMockdevIoctlData* data = nullptr;  // owned reference
        int status = 0;
        int actual_length = 0;
    };

    bool submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    // False when there is nothing to reap yet.
    bool reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void new_session(UMockdevIoctlClient* client);
    void drop_urbs();
    bool fill_in_urb(Urb& urb);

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
    std::vector<Urb> discarded_;
    std::vector<std::string> answers_;  // whole responses, front first
};

// A umockdev testbed holding the fake printers. Creating it sets UMOCKDEV_DIR
// in this process's environment; destroying it removes the testbed.
class UsbPrinterBed {
public:
    UsbPrinterBed();
    ~UsbPrinterBed();
    UsbPrinterBed(const UsbPrinterBed&) = delete;
    UsbPrinterBed& operator=(const UsbPrinterBed&) = delete;

    bool ok() const { return bed_ != nullptr; }
    // Plugs in a printer with this product id, answering as `script` says.
    // Null (with the reason in *why) when umockdev refuses.
    UsbPrinter* add_printer(uint16_t product_id, const Script& script = Script{},
                            uint16_t vendor_id = kUsbVendor, std::string* why = nullptr);
    std::string root_dir() const;

private:
    UMockdevTestbed* bed_ = nullptr;
    std::vector<std::unique_ptr<UsbPrinter>> printers_;
    std::vector<UMockdevIoctlBase*> handlers_;
    std::vector<std::string> attached_;
};

// The umockdev preload library (absolute path), or "" when it is missing.
std::string preload_library();
// True when the preload library is mapped into this process.
bool preload_active();
// The environment a child needs to see the testbed instead of the host:
// LD_PRELOAD and the sanitizer's consent to a preload ahead of it.
// UMOCKDEV_DIR comes from this process's environment.
std::map<std::string, std::string> preload_env();
// Makes sure this process runs with the preload, re-executing itself once
// with preload_env() when needed. Returns false (with the reason) when the
// preload cannot be had; the caller must then not touch libusb at all.
bool run_under_preload(std::string* why);

}  // namespace qvemu
