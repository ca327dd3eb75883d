/*
 * Emulates a USB printer behind umockdev's ioctl interception of the usbdevfs node: handle() gets
 * each ioctl, answers capability, claim, driver and reset requests itself, and turns bulk URB
 * submissions into traffic for a PrinterCore. Bytes of an OUT transfer are fed to the core when it
 * is submitted, unless OUT is stalled, and the core's answer is cut into packets; IN URBs wait in
 * pending_in_ until reap() can fill them from those packets. reap() hands URBs back in a fixed
 * order: discarded ones, completed OUT ones, then, once unplugged, cancelled pending ones, and
 * otherwise a filled IN. One mutex guards all state and every test-side setter takes it, so
 * scripted faults can change while the host is talking.
 */
#include "usb_device.h"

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

// Bulk OUT endpoint 1 and bulk IN endpoint 1 (0x81, direction bit set) are the only endpoints
// submit accepts.
constexpr unsigned char kEndpointOut = 0x01;
constexpr unsigned char kEndpointIn = 0x81;
// libusb polls the node, which is a plain file in the testbed and therefore
// always ready; a short pause on an empty reap keeps that loop from eating
// a core while the host waits for an answer.
constexpr auto kEmptyReapPause = std::chrono::microseconds(500);

usbdevfs_urb* urb_of(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

// Completes the ioctl with -1 and the given errno, as a failing kernel call would.
void fail(UMockdevIoctlClient* client, int error) { umockdev_ioctl_client_complete(client, -1, error); }
void succeed(UMockdevIoctlClient* client) { umockdev_ioctl_client_complete(client, 0, 0); }

// A resolved piece of the client's memory; written back on completion.
struct Resolved {
    UMockdevIoctlData* data = nullptr;
    // umockdev_ioctl_data_resolve returns null when the memory cannot be resolved, which operator
    // bool reports; the reference is dropped in the destructor.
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

// Releases the held data reference, if any, and leaves the ref empty, so calling it twice is
// harmless.
void UrbRef::reset() {
    if (data_) g_object_unref(data_);
    data_ = nullptr;
}

UsbPrinter::UsbPrinter(uint16_t product_id, const Script& script, std::string devnode)
    : product_id_(product_id), devnode_(std::move(devnode)), core_(script) {}

UsbPrinter::~UsbPrinter() { drop_urbs(); }

UsbCounters UsbPrinter::counters() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counters_;
}

void UsbPrinter::unplug() {
    std::lock_guard<std::mutex> lock(mu_);
    unplugged_ = true;
}

// Checked in submit: an OUT transfer that would bring the total to or past the mark fails with
// ENODEV and unplugs the device, and none of its bytes are counted. With a mark of 1000 and 900
// bytes sent, a 100-byte transfer fails.
void UsbPrinter::unplug_after_out_bytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    unplug_mark_ = bytes;
}

// Goes through the same packet cutting as the core's answers, so the piece sizes and the
// zero-length setting apply to it too.
void UsbPrinter::queue_raw_answer(std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_packets(bytes);
}

void UsbPrinter::answer_in_pieces(std::vector<size_t> sizes) {
    std::lock_guard<std::mutex> lock(mu_);
    pieces_ = std::move(sizes);
}

void UsbPrinter::send_zero_length_packets(bool send) {
    std::lock_guard<std::mutex> lock(mu_);
    zero_length_packets_ = send;
}

void UsbPrinter::stall_out(bool stall) {
    std::lock_guard<std::mutex> lock(mu_);
    stall_out_ = stall;
}

void UsbPrinter::refuse_claims(bool refuse) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_claims_ = refuse;
}

bool UsbPrinter::unplugged() const {
    std::lock_guard<std::mutex> lock(mu_);
    return unplugged_;
}

void UsbPrinter::drop_urbs() {
    // Covers every list that holds URB references, so none outlives a session or the printer.
    for (auto* list : {&done_, &pending_in_, &pending_out_, &discarded_}) list->clear();
}

// A GET_CAPABILITIES from a different client than before counts as a new opening of the node.
void UsbPrinter::new_session(UMockdevIoctlClient* client) {
    // URBs of an earlier opening died with its descriptor.
    if (client != session_) drop_urbs();
    session_ = client;
}

bool UsbPrinter::handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::unique_lock<std::mutex> lock(mu_);

    // Handled before the unplugged check so that URBs can still be reaped after an unplug. The
    // lock is released before the pause, so other ioctls and the test's setters are not held up by
    // an empty reap.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        if (!reap(client, arg)) {
            lock.unlock();
            std::this_thread::sleep_for(kEmptyReapPause);
            fail(client, EAGAIN);
        }
        return true;
    }
    // Counted as an opening even when the device is unplugged.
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
            // A false result leaves the request uncompleted here, for the caller to deal with.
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
            // Interface 0 is the only one this device has; any other number fails with EINVAL.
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
            // One counter for both requests: claims or releases, chosen by the request.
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
            if (code == static_cast<int>(USBDEVFS_CONNECT))
                succeed(client);
            else
                fail(client, ENODATA);
            return true;
        }
        case USBDEVFS_GETDRIVER:
            fail(client, ENODATA);
            return true;
        case USBDEVFS_RESET:
            // A reset restarts the printer's side of the conversation.
            ++counters_.resets;
            core_.reset_stream();
            // Packets already queued are dropped too, so an answer from before the reset never
            // reaches the host afterwards.
            packets_.clear();
            succeed(client);
            return true;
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
            // Recorded so a test can see which requests the host issued that this device does not
            // handle.
            counters_.unknown_requests.push_back(request);
            fail(client, ENOTTY);
            return true;
    }
}

bool UsbPrinter::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UrbRef urb_data(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr));
    if (!urb_data) return false;
    const usbdevfs_urb* urb = urb_of(urb_data.get());
    // Only bulk transfers on the two known endpoints with a non-negative length are accepted;
    // anything else fails with EINVAL.
    const bool out = urb->endpoint == kEndpointOut;
    if (urb->type != USBDEVFS_URB_TYPE_BULK || (!out && urb->endpoint != kEndpointIn) ||
        urb->buffer_length < 0) {
        fail(client, EINVAL);
        return true;
    }
    // An IN transfer has nothing to carry yet; it only waits in pending_in_ for reap to fill it.
    if (!out) {
        ++counters_.in_transfers;
        pending_in_.push_back(Urb{std::move(urb_data)});
        succeed(client);
        return true;
    }

    const size_t length = static_cast<size_t>(urb->buffer_length);
    // Applies only when a mark was set; see unplug_after_out_bytes.
    if (unplug_mark_ && counters_.out_bytes + length >= *unplug_mark_) {
        unplugged_ = true;
        fail(client, ENODEV);
        return true;
    }
    Urb taken{std::move(urb_data)};
    if (stall_out_) {
        // Accepted by the host controller, never by the printer: the
        // transfer waits until the host gives up on it.
        pending_out_.push_back(std::move(taken));
    } else if (!accept_out(taken)) {
        return false;
    }
    succeed(client);
    return true;
}

// Counts the transfer and its bytes, feeds non-empty data to the core, queues any answer as
// packets, and puts the URB on done_ with its whole length as transferred. A zero-length transfer
// is counted separately and never reaches the core.
bool UsbPrinter::accept_out(Urb& urb) {
    const size_t length = static_cast<size_t>(urb_of(urb.data.get())->buffer_length);
    ++counters_.out_transfers;
    if (length == 0) ++counters_.empty_out_transfers;
    counters_.out_bytes += length;
    std::string answer;
    PrinterCore::Action action = PrinterCore::Action::Continue;
    if (length > 0) {
        Resolved buffer(urb.data.get(), offsetof(usbdevfs_urb, buffer), length);
        if (!buffer) return false;
        action = core_.feed(buffer.data->data, length, answer);
    }
    if (!answer.empty()) queue_packets(answer);
    // USB has no connection to drop: a printer that gives up on a frame
    // starts listening afresh.
    if (action == PrinterCore::Action::Close) core_.reset_stream();
    // Every byte of an accepted OUT transfer is reported as transferred.
    urb.actual_length = static_cast<int>(length);
    done_.push_back(std::move(urb));
    return true;
}

// Example with pieces_ {10}: a 25-byte answer is written as 10 bytes, then the remaining 15 in one
// write, since later pieces have no size. A size of 0 also means no limit. A write of exactly
// twice kMaxPacket gives two full packets and, with zero-length packets on, an empty one after
// them.
void UsbPrinter::queue_packets(const std::string& answer) {
    // The device writes the answer in pieces; each write leaves in packets of
    // at most kMaxPacket bytes, and the host sees where a write ended only by
    // a short packet, or by a zero-length one after a full last packet.
    size_t at = 0;
    size_t piece = 0;
    while (at < answer.size()) {
        size_t n = answer.size() - at;
        if (piece < pieces_.size() && pieces_[piece] > 0) n = std::min(n, pieces_[piece]);
        ++piece;
        for (size_t sent = 0; sent < n; sent += kMaxPacket)
            packets_.push_back(answer.substr(at + sent, std::min(kMaxPacket, n - sent)));
        if (n % kMaxPacket == 0 && zero_length_packets_) packets_.emplace_back();
        at += n;
    }
}

// A zero-capacity URB completes as soon as anything is queued, without taking a packet. Otherwise
// packets are taken in order until a short one ends the write, the buffer is full, or a packet has
// to be split.
bool UsbPrinter::fill_in_urb(Urb& urb) {
    const size_t capacity = static_cast<size_t>(urb_of(urb.data.get())->buffer_length);
    bool complete = capacity == 0 && !packets_.empty();
    while (!complete && !packets_.empty()) {
        std::string& packet = packets_.front();
        const size_t space = capacity - urb.filled.size();
        const bool short_packet = packet.size() < kMaxPacket;
        if (packet.size() > space) {
            // More than the host asked for: the rest waits for the next
            // transfer (a real device would overflow it).
            urb.filled += packet.substr(0, space);
            packet.erase(0, space);
            complete = true;
            break;
        }
        urb.filled += packet;
        packets_.pop_front();
        // A short packet, including a zero-length one, marks the end of a write, so the transfer
        // completes even when its buffer has room left.
        complete = short_packet || urb.filled.size() == capacity;
    }
    if (!complete) return false;
    urb.status = 0;
    ++counters_.in_answered;
    return true;
}

// Copies the collected IN bytes into the host's buffer and writes status and length into the
// host's URB; an OUT URB collects nothing, so its length from accept_out is kept.
bool UsbPrinter::hand_back(Urb& urb) {
    usbdevfs_urb* u = urb_of(urb.data.get());
    if (!urb.filled.empty()) {
        Resolved buffer(urb.data.get(), offsetof(usbdevfs_urb, buffer), static_cast<size_t>(u->buffer_length));
        if (!buffer) return false;
        std::memcpy(buffer.data->data, urb.filled.data(), urb.filled.size());
        urb.actual_length = static_cast<int>(urb.filled.size());
    }
    u->status = urb.status;
    u->actual_length = urb.actual_length;
    return true;
}

bool UsbPrinter::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    Urb urb;
    bool have = false;
    auto take = [&](std::vector<Urb>& list, size_t i) {
        urb = std::move(list[i]);
        list.erase(list.begin() + static_cast<long>(i));
        have = true;
    };
    // Runs on every reap, so OUT transfers that waited during a stall are fed to the core, in
    // order, at the first reap after the stall ends.
    if (!stall_out_) {
        // A printer that stopped stalling takes what waited.
        for (Urb& waiting : pending_out_) accept_out(waiting);
        pending_out_.clear();
    }
    if (!discarded_.empty()) {
        // What arrived before the host gave up is the host's all the same.
        take(discarded_, 0);
        urb.status = -ENOENT;
    } else if (!done_.empty()) {
        take(done_, 0);
    } else if (unplugged_) {
        // Once unplugged, waiting IN transfers are handed back first, then waiting OUT ones, each
        // with -ESHUTDOWN and no data; with none left the reap itself fails with ENODEV.
        std::vector<Urb>& list = pending_in_.empty() ? pending_out_ : pending_in_;
        if (list.empty()) {
            fail(client, ENODEV);
            return true;
        }
        take(list, 0);
        urb.status = -ESHUTDOWN;
        urb.filled.clear();
        urb.actual_length = 0;
    } else if (!pending_in_.empty() && fill_in_urb(pending_in_.front())) {
        take(pending_in_, 0);
    }

    // False makes handle() pause and fail the reap with EAGAIN, meaning nothing is ready yet.
    if (!have) return false;
    if (!hand_back(urb)) return false;
    // Stores the reaped URB's address into the host's pointer argument, which is how the host
    // learns which transfer finished.
    Resolved pointer(arg, 0, sizeof(void*));
    if (pointer) umockdev_ioctl_data_set_ptr(pointer.data, 0, urb.data.get());
    succeed(client);
    return true;
}

void UsbPrinter::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The argument carries the host-side address of the URB, which is matched against each pending
    // URB's client address.
    const gulong address = *reinterpret_cast<gulong*>(arg->data);
    for (std::vector<Urb>* list : {&pending_in_, &pending_out_}) {
        for (size_t i = 0; i < list->size(); ++i) {
            if ((*list)[i].data.get()->client_addr != address) continue;
            // Moved to discarded_ rather than freed, so the next reap returns it to the host with
            // -ENOENT.
            discarded_.push_back(std::move((*list)[i]));
            list->erase(list->begin() + static_cast<long>(i));
            ++counters_.discarded;
            succeed(client);
            return;
        }
    }
    // No pending URB matched, for example one already completed, so the discard fails with EINVAL.
    fail(client, EINVAL);
}

}  // namespace qvemu
