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

constexpr unsigned char kEndpointOut = 0x01;
constexpr unsigned char kEndpointIn = 0x81;
// libusb polls the node, which is a plain file in the testbed and therefore
// always ready; a short pause on an empty reap keeps that loop from eating
// a core while the host waits for an answer.
constexpr auto kEmptyReapPause = std::chrono::microseconds(500);

usbdevfs_urb* urb_of(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

void fail(UMockdevIoctlClient* client, int error) { umockdev_ioctl_client_complete(client, -1, error); }
void succeed(UMockdevIoctlClient* client) { umockdev_ioctl_client_complete(client, 0, 0); }

// A resolved piece of the client's memory; written back on completion.
struct Resolved {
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

void UsbPrinter::unplug_after_out_bytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    unplug_mark_ = bytes;
}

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

void UsbPrinter::drop_urbs() {
    for (auto* list : {&done_, &pending_in_, &discarded_}) list->clear();
}

void UsbPrinter::new_session(UMockdevIoctlClient* client) {
    // URBs of an earlier opening died with its descriptor.
    if (client != session_) drop_urbs();
    session_ = client;
}

bool UsbPrinter::handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::unique_lock<std::mutex> lock(mu_);

    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        if (!reap(client, arg)) {
            lock.unlock();
            std::this_thread::sleep_for(kEmptyReapPause);
            fail(client, EAGAIN);
        }
        return true;
    }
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
            answers_.clear();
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
            counters_.unknown_requests.push_back(request);
            fail(client, ENOTTY);
            return true;
    }
}

bool UsbPrinter::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UrbRef urb_data(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr));
    if (!urb_data) return false;
    const usbdevfs_urb* urb = urb_of(urb_data.get());
    const bool out = urb->endpoint == kEndpointOut;
    if (urb->type != USBDEVFS_URB_TYPE_BULK || (!out && urb->endpoint != kEndpointIn) ||
        urb->buffer_length < 0) {
        fail(client, EINVAL);
        return true;
    }
    if (!out) {
        ++counters_.in_transfers;
        pending_in_.push_back(Urb{std::move(urb_data), 0, 0});
        succeed(client);
        return true;
    }

    const size_t length = static_cast<size_t>(urb->buffer_length);
    if (unplug_mark_ && counters_.out_bytes + length >= *unplug_mark_) {
        unplugged_ = true;
        fail(client, ENODEV);
        return true;
    }
    ++counters_.out_transfers;
    if (length == 0) ++counters_.empty_out_transfers;
    counters_.out_bytes += length;
    std::string answer;
    PrinterCore::Action action = PrinterCore::Action::Continue;
    if (length > 0) {
        Resolved buffer(urb_data.get(), offsetof(usbdevfs_urb, buffer), length);
        if (!buffer) return false;
        action = core_.feed(buffer.data->data, length, answer);
    }
    if (!answer.empty()) answers_.push_back(std::move(answer));
    // USB has no connection to drop: a printer that gives up on a frame
    // starts listening afresh.
    if (action == PrinterCore::Action::Close) core_.reset_stream();
    done_.push_back(Urb{std::move(urb_data), 0, static_cast<int>(length)});
    succeed(client);
    return true;
}

bool UsbPrinter::fill_in_urb(Urb& urb) {
    if (answers_.empty()) return false;
    usbdevfs_urb* u = urb_of(urb.data.get());
    std::string& front = answers_.front();
    const size_t n = std::min(front.size(), static_cast<size_t>(u->buffer_length));
    if (n > 0) {
        Resolved buffer(urb.data.get(), offsetof(usbdevfs_urb, buffer), static_cast<size_t>(u->buffer_length));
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

bool UsbPrinter::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    Urb urb;
    bool have = false;
    auto take = [&](std::vector<Urb>& list, size_t i) {
        urb = std::move(list[i]);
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
    usbdevfs_urb* u = urb_of(urb.data.get());
    u->status = urb.status;
    u->actual_length = urb.actual_length;
    Resolved pointer(arg, 0, sizeof(void*));
    if (pointer) umockdev_ioctl_data_set_ptr(pointer.data, 0, urb.data.get());
    succeed(client);
    return true;
}

void UsbPrinter::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const gulong address = *reinterpret_cast<gulong*>(arg->data);
    for (size_t i = 0; i < pending_in_.size(); ++i) {
        if (pending_in_[i].data.get()->client_addr != address) continue;
        discarded_.push_back(std::move(pending_in_[i]));
        pending_in_.erase(pending_in_.begin() + static_cast<long>(i));
        ++counters_.discarded;
        succeed(client);
        return;
    }
    fail(client, EINVAL);
}

}  // namespace qvemu
