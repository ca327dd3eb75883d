/*
 * Emulates one USB printer node under umockdev and also builds the testbed that places such nodes
 * on bus 1. Each ioctl reaches handle() on umockdev's worker thread and is answered under mu_.
 * Bulk OUT data is fed to PrinterCore at submit time, and its replies queue in answers_. Bulk IN
 * URBs wait in pending_in_ until a reap finds queued bytes or an unplug. Test calls from other
 * threads change flags under the same mutex, and those flags take effect at the next ioctl or
 * reap.
 */
#include "usb_printer.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qvemu {
namespace {

// Endpoint addresses; bit 7 set marks the IN direction, as in USB.
constexpr unsigned char kEndpointOut = 0x01;
constexpr unsigned char kEndpointIn = 0x81;
// libusb polls the node, which is a plain file in the testbed and therefore
// always ready; a short pause on an empty reap keeps that loop from eating
// a core while the host waits for an answer.
constexpr auto kEmptyReapPause = std::chrono::microseconds(500);

// Turns each byte into two lowercase hex digits, high nibble first; for example 0xC0 becomes "c0".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Appends a 16-bit value low byte first, as USB descriptors store it; 0x0200 becomes 0x00 then
// 0x02.
void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

// Device descriptor followed by the whole configuration, as sysfs'
// "descriptors" attribute holds them: one configuration, interface 0 of the
// printer class (7/1/2, bidirectional) with bulk OUT 0x01 and bulk IN 0x81.
std::string descriptors(uint16_t vendor, uint16_t product) {
    std::string d;
    d += "\x12\x01";
    put16(d, 0x0200);               // bcdUSB
    d += std::string("\x00\x00\x00\x40", 4);  // class, subclass, protocol, ep0 size
    put16(d, vendor);
    put16(d, product);
    put16(d, 0x0100);               // bcdDevice
    d += "\x01\x02\x03\x01";        // strings, one configuration
    const uint16_t total = 9 + 9 + 7 + 7;
    d += "\x09\x02";
    put16(d, total);
    d += std::string("\x01\x01\x00\xC0\x01", 5);
    d += std::string("\x09\x04\x00\x00\x02\x07\x01\x02\x00", 9);
    d += std::string("\x07\x05\x01\x02\x00\x02\x00", 7);
    d += std::string("\x07\x05\x81\x02\x00\x02\x00", 7);
    return d;
}

// Signal handler that umockdev calls with the UsbPrinter registered in add_printer; false from
// handle becomes FALSE, leaving the ioctl unhandled.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer printer) {
    return static_cast<UsbPrinter*>(printer)->handle(client) ? TRUE : FALSE;
}

// Meaningful only for data resolved to at least sizeof(usbdevfs_urb) bytes.
usbdevfs_urb* urb_of(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

// Completes the client's ioctl with return value -1 and the given errno, or with 0 for success.
void fail(UMockdevIoctlClient* client, int error) { umockdev_ioctl_client_complete(client, -1, error); }
void succeed(UMockdevIoctlClient* client) { umockdev_ioctl_client_complete(client, 0, 0); }

// A resolved piece of the client's memory; written back on completion.
struct Resolved {
    // Null when resolving fails; each caller checks and then returns false or gives up the URB.
    // Copying is deleted so the reference is released exactly once.
    UMockdevIoctlData* data = nullptr;
    Resolved(UMockdevIoctlData* parent, size_t offset, size_t len)
        : data(umockdev_ioctl_data_resolve(parent, offset, len, nullptr)) {}
    ~Resolved() {
        if (data) g_object_unref(data);
    }
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    explicit operator bool() const { return data != nullptr; }
};

}  // namespace

UsbPrinter::UsbPrinter(uint16_t product_id, const Script& script, std::string devnode)
    : product_id_(product_id), devnode_(std::move(devnode)), core_(script) {}

// Releases the URB references still held in the lists.
UsbPrinter::~UsbPrinter() { drop_urbs(); }

// Copied under the lock, so a test sees all counters from one moment.
UsbCounters UsbPrinter::counters() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counters_;
}

// Only sets the flag; handle then refuses new requests with ENODEV, and reap ends waiting IN URBs
// with -ESHUTDOWN.
void UsbPrinter::unplug() {
    std::lock_guard<std::mutex> lock(mu_);
    unplugged_ = true;
}

void UsbPrinter::unplug_after_out_bytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    unplug_mark_ = bytes;
}

// Goes behind answers already waiting, so a pending IN URB receives it only after those.
void UsbPrinter::queue_raw_answer(std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(std::move(bytes));
}

void UsbPrinter::refuse_claims(bool refuse) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_claims_ = refuse;
}

bool UsbPrinter::unplugged() const {
    std::lock_guard<std::mutex> lock(mu_);
    return unplugged_;
}

// Gives up the reference held for each URB in these three lists, then empties them.
void UsbPrinter::drop_urbs() {
    for (auto* list : {&done_, &pending_in_, &discarded_}) {
        for (Urb& urb : *list) g_object_unref(urb.data);
        list->clear();
    }
}

// Sessions are told apart only by comparing the client pointer.
void UsbPrinter::new_session(UMockdevIoctlClient* client) {
    // URBs of an earlier opening died with its descriptor.
    if (client != session_) drop_urbs();
    session_ = client;
}

bool UsbPrinter::handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::unique_lock<std::mutex> lock(mu_);

    // Reaps are handled before the unplug check, so completions can still be collected after an
    // unplug. On an empty reap the lock is released before sleeping, so test threads can queue
    // answers or unplug meanwhile.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        if (!reap(client, arg)) {
            lock.unlock();
            std::this_thread::sleep_for(kEmptyReapPause);
            fail(client, EAGAIN);
        }
        return true;
    }
    // Counted before the unplug check, so opens of an unplugged device still count and still reset
    // the session.
    if (request == USBDEVFS_GET_CAPABILITIES) {
        new_session(client);
        ++counters_.opens;
    }
    if (unplugged_) {
        fail(client, ENODEV);
        return true;
    }

    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            Resolved caps(arg, 0, sizeof(uint32_t));
            // Returning false leaves the ioctl unhandled when the client's memory cannot be
            // resolved.
            if (!caps) return false;
            *reinterpret_cast<uint32_t*>(caps.data->data) =
                USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
                USBDEVFS_CAP_ZERO_PACKET;
            succeed(client);
            return true;
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            Resolved claim(arg, 0, sizeof(usbdevfs_disconnect_claim));
            if (!claim) return false;
            // Interface 0 is the only interface, so any other number gets EINVAL.
            if (reinterpret_cast<usbdevfs_disconnect_claim*>(claim.data->data)->interface != 0) {
                fail(client, EINVAL);
                return true;
            }
            if (refuse_claims_) {
                fail(client, EBUSY);
                return true;
            }
            ++counters_.claims;
            succeed(client);
            return true;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            Resolved number(arg, 0, sizeof(unsigned int));
            if (!number) return false;
            if (*reinterpret_cast<unsigned int*>(number.data->data) != 0) {
                fail(client, EINVAL);
                return true;
            }
            if (request == USBDEVFS_CLAIMINTERFACE && refuse_claims_) {
                fail(client, EBUSY);
                return true;
            }
            // One statement serves both requests: it increments claims or releases as the request
            // decides.
            ++(request == USBDEVFS_CLAIMINTERFACE ? counters_.claims : counters_.releases);
            succeed(client);
            return true;
        }
        case USBDEVFS_IOCTL: {
            Resolved command(arg, 0, sizeof(usbdevfs_ioctl));
            if (!command) return false;
            // No kernel driver is bound to the interface: nothing to detach;
            // handing it back to "the driver" is accepted.
            const int code = reinterpret_cast<usbdevfs_ioctl*>(command.data->data)->ioctl_code;
            // Only USBDEVFS_CONNECT is accepted; every other wrapped code gets ENODATA, as if no
            // driver were present.
            if (code == static_cast<int>(USBDEVFS_CONNECT))
                succeed(client);
            else
                fail(client, ENODATA);
            return true;
        }
        case USBDEVFS_GETDRIVER:
            // ENODATA here reports that no driver holds the interface.
            fail(client, ENODATA);
            return true;
        case USBDEVFS_RESET:
            // A reset restarts the printer's side of the conversation.
            ++counters_.resets;
            core_.reset_stream();
            // Replies not yet delivered are dropped; IN URBs already submitted stay pending.
            answers_.clear();
            succeed(client);
            return true;
        // These have no effect on the emulated state and always succeed.
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            succeed(client);
            return true;
        case USBDEVFS_SUBMITURB:
            return submit(client, arg);
        case USBDEVFS_DISCARDURB:
            discard(client, arg);
            return true;
        default:
            // Kept for tests to inspect; ENOTTY is the usual errno for an ioctl a node does not
            // support.
            counters_.unknown_requests.push_back(request);
            fail(client, ENOTTY);
            return true;
    }
}

// Holds a reference on the resolved URB until it is reaped or dropped. Every failure path returns
// that reference before completing or returning.
bool UsbPrinter::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!urb_data) return false;
    const usbdevfs_urb* urb = urb_of(urb_data);
    const bool out = urb->endpoint == kEndpointOut;
    // Accepts only bulk URBs on the two known endpoints with a non-negative length.
    if (urb->type != USBDEVFS_URB_TYPE_BULK || (!out && urb->endpoint != kEndpointIn) ||
        urb->buffer_length < 0) {
        g_object_unref(urb_data);
        fail(client, EINVAL);
        return true;
    }
    // IN URBs complete later, in reap, once answers_ has bytes or the device is unplugged.
    if (!out) {
        ++counters_.in_transfers;
        pending_in_.push_back(Urb{urb_data, 0, 0});
        succeed(client);
        return true;
    }

    const size_t length = static_cast<size_t>(urb->buffer_length);
    // The check runs before counting, so the refused transfer is not counted. Example: mark 1000,
    // 600 bytes already sent, a 400-byte transfer gives 1000 >= 1000, so the device unplugs and
    // out_bytes stays 600.
    if (unplug_mark_ && counters_.out_bytes + length >= *unplug_mark_) {
        unplugged_ = true;
        g_object_unref(urb_data);
        fail(client, ENODEV);
        return true;
    }
    ++counters_.out_transfers;
    if (length == 0) ++counters_.empty_out_transfers;
    counters_.out_bytes += length;
    std::string answer;
    PrinterCore::Action action = PrinterCore::Action::Continue;
    // An empty transfer is counted but not fed to the core.
    if (length > 0) {
        // Resolves the client's data buffer through the pointer stored in the URB's buffer field.
        Resolved buffer(urb_data, offsetof(usbdevfs_urb, buffer), length);
        if (!buffer) {
            g_object_unref(urb_data);
            return false;
        }
        action = core_.feed(buffer.data->data, length, answer);
    }
    // The core's whole reply for this chunk becomes one answer.
    if (!answer.empty()) answers_.push_back(std::move(answer));
    // USB has no connection to drop: a printer that gives up on a frame
    // starts listening afresh.
    if (action == PrinterCore::Action::Close) core_.reset_stream();
    // OUT transfers finish at once with their full length as actual_length.
    done_.push_back(Urb{urb_data, 0, static_cast<int>(length)});
    succeed(client);
    return true;
}

// Only the front answer is used, so one reap never mixes bytes from two answers.
bool UsbPrinter::fill_in_urb(Urb& urb) {
    if (answers_.empty()) return false;
    usbdevfs_urb* u = urb_of(urb.data);
    std::string& front = answers_.front();
    // Example: a 1200-byte answer with 512-byte buffers is delivered as 512, 512 and 176 over
    // three transfers. A queued empty answer completes a transfer with zero bytes.
    const size_t n = std::min(front.size(), static_cast<size_t>(u->buffer_length));
    if (n > 0) {
        Resolved buffer(urb.data, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(u->buffer_length));
        // If the buffer cannot be resolved, the URB stays pending and the answer is left
        // untouched.
        if (!buffer) return false;
        std::memcpy(buffer.data->data, front.data(), n);
    }
    // The rest of an answer longer than the host's buffer waits for the
    // next transfer, as a device's packets do.
    front.erase(0, n);
    if (front.empty()) answers_.erase(answers_.begin());
    urb.actual_length = static_cast<int>(n);
    urb.status = 0;
    ++counters_.in_answered;
    return true;
}

// Picks one completion in fixed priority: discarded URBs with -ENOENT, then finished OUT URBs,
// then after an unplug the oldest IN URB with -ESHUTDOWN, else the oldest IN URB if data is
// waiting. IN URBs thus complete in submission order.
bool UsbPrinter::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    Urb urb;
    bool have = false;
    auto take = [&](std::vector<Urb>& list, size_t i) {
        urb = list[i];
        list.erase(list.begin() + static_cast<long>(i));
        have = true;
    };
    if (!discarded_.empty()) {
        take(discarded_, 0);
        urb.status = -ENOENT;
        urb.actual_length = 0;
    } else if (!done_.empty()) {
        take(done_, 0);
    } else if (unplugged_) {
        // After an unplug with nothing left to report, the reap gets ENODEV.
        if (pending_in_.empty()) {
            fail(client, ENODEV);
            return true;
        }
        take(pending_in_, 0);
        urb.status = -ESHUTDOWN;
        urb.actual_length = 0;
    } else if (!pending_in_.empty() && fill_in_urb(pending_in_.front())) {
        take(pending_in_, 0);
    }

    if (!have) return false;
    // Status and length go straight into the client's URB struct through the resolved data.
    usbdevfs_urb* u = urb_of(urb.data);
    u->status = urb.status;
    u->actual_length = urb.actual_length;
    // The reap argument is a pointer slot in the client. It is set to the URB's client address so
    // the host gets back the URB it submitted.
    Resolved pointer(arg, 0, sizeof(void*));
    if (pointer) umockdev_ioctl_data_set_ptr(pointer.data, 0, urb.data);
    succeed(client);
    // The completed URB's reference is released here.
    g_object_unref(urb.data);
    return true;
}

void UsbPrinter::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The argument holds the client address of the URB to cancel. Only pending IN URBs are
    // searched, so other addresses get EINVAL.
    const gulong address = *reinterpret_cast<gulong*>(arg->data);
    for (size_t i = 0; i < pending_in_.size(); ++i) {
        if (pending_in_[i].data->client_addr != address) continue;
        // Moved, not completed: the next reap returns it with -ENOENT.
        discarded_.push_back(pending_in_[i]);
        pending_in_.erase(pending_in_.begin() + static_cast<long>(i));
        ++counters_.discarded;
        succeed(client);
        return;
    }
    fail(client, EINVAL);
}

// bed_ may be null; add_printer checks for that before use.
UsbPrinterBed::UsbPrinterBed() : bed_(umockdev_testbed_new()) {}

// Nodes are detached before the testbed is released, and handlers are released last.
UsbPrinterBed::~UsbPrinterBed() {
    if (!bed_) return;
    for (const std::string& node : attached_) umockdev_testbed_detach_ioctl(bed_, node.c_str(), nullptr);
    g_object_unref(bed_);
    for (UMockdevIoctlBase* handler : handlers_) g_object_unref(handler);
}

// Copies and frees umockdev's string, giving "" when it returns null.
std::string UsbPrinterBed::root_dir() const {
    gchar* dir = umockdev_testbed_get_root_dir(bed_);
    std::string out = dir ? dir : "";
    g_free(dir);
    return out;
}

UsbPrinter* UsbPrinterBed::add_printer(uint16_t product_id, const Script& script, uint16_t vendor_id,
                                       std::string* why) {
    auto failed = [&](const std::string& what, GError* error) -> UsbPrinter* {
        if (why) *why = "umockdev: " + what + ": " + (error ? error->message : "unknown");
        g_clear_error(&error);
        return nullptr;
    };
    if (!bed_) return failed("no testbed", nullptr);
    // Example: the first printer gets index 1 and devnum 2, so its node is /dev/bus/usb/001/002.
    const int index = static_cast<int>(printers_.size()) + 1;
    const int devnum = index + 1;  // 1 is the root hub's address
    char node[64];
    std::snprintf(node, sizeof node, "bus/usb/001/%03d", devnum);
    const std::string devnode = std::string("/dev/") + node;

    // The printer is stored before the handler is connected. unique_ptr keeps its address fixed as
    // printers_ grows, so the pointer given to the signal stays valid.
    printers_.push_back(std::make_unique<UsbPrinter>(product_id, script, devnode));
    UsbPrinter& printer = *printers_.back();

    // The handler must be in place before the device shows up, or an early
    // open would meet a bare file.
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    handlers_.push_back(handler);
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), &printer);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed_, devnode.c_str(), handler, &error))
        return failed("cannot attach to " + devnode, error);
    attached_.push_back(devnode);

    char ids[64];
    // Example: vendor 0x206d with product 0x12 gives "206d/12/100".
    std::snprintf(ids, sizeof ids, "%04x/%x/100", vendor_id, product_id);
    char vendor_hex[8], product_hex[8];
    std::snprintf(vendor_hex, sizeof vendor_hex, "%04x", vendor_id);
    std::snprintf(product_hex, sizeof product_hex, "%04x", product_id);
    char numbers[16];
    std::snprintf(numbers, sizeof numbers, "%03d", devnum);

    // libusb finds the device only with SUBSYSTEM, DEVTYPE and an explicit
    // DEVNAME in its uevent, bus and device numbers, and the binary
    // descriptors attribute.
    const std::string record =
        "P: /devices/usb1/1-" + std::to_string(index) + "\n" +
        "N: " + node + "\n" +
        "E: SUBSYSTEM=usb\n"
        "E: DEVTYPE=usb_device\n"
        "E: DRIVER=usb\n"
        "E: PRODUCT=" + ids + "\n" +
        "E: BUSNUM=001\n"
        "E: DEVNUM=" + numbers + "\n" +
        "E: DEVNAME=" + devnode + "\n" +
        "A: busnum=1\\n\n"
        "A: devnum=" + std::to_string(devnum) + "\\n\n" +
        "A: bConfigurationValue=1\\n\n"
        "A: speed=480\\n\n"
        "A: idVendor=" + vendor_hex + "\\n\n" +
        "A: idProduct=" + product_hex + "\\n\n" +
        "H: descriptors=" + hex(descriptors(vendor_id, product_id)) + "\n";
    // Record in umockdev's text format: P is the sysfs path, N the node, E uevent properties, A
    // attributes and H a binary attribute in hex.
    if (!umockdev_testbed_add_from_string(bed_, record.c_str(), &error))
        return failed("cannot add " + devnode, error);
    // The printer stays owned by the testbed; the caller gets a borrowed pointer.
    return &printer;
}

}  // namespace qvemu
