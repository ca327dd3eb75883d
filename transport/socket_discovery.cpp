// Network discovery: a UDP probe carrying the brand word on every local
// broadcast domain, and the printers' answers collected into the listing.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/log.h"
#include "transport/socket_client.h"
#include "common/unique_fd.h"

namespace {

// The interface request holds this many records; a host with more IPv4
// addresses is seen through the first ones the kernel hands back.
constexpr int kMaxInterfaceRecords = 32;
constexpr size_t kReplyBytes = 128;
// A channel ends after this long without a datagram...
constexpr auto kQuietTime = std::chrono::seconds(2);
// ...and in any case this long after its probe, so that a sender that never
// pauses cannot hold the listing past the scheduler's patience.
constexpr auto kChannelLimit = std::chrono::seconds(5);

// One IPv4 address record of the host: its address and its broadcast
// address, each empty when the interface has none worth using.
struct InterfaceRecord {
    std::string local;
    std::string broadcast;
};

std::string ipv4_text(const sockaddr& address) {
    sockaddr_in in{};
    memcpy(&in, &address, sizeof in);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return text;
}

// The host's IPv4 address records, last to first. Local and broadcast
// address stay together per record, so a caller never has to pair two lists
// of different lengths by position. Returns false when no query socket.
bool interface_records(std::vector<InterfaceRecord>& out) {
    UniqueFd query(socket(AF_INET, SOCK_DGRAM, 0));
    if (!query.valid()) return false;

    std::vector<ifreq> requests(kMaxInterfaceRecords);
    ifconf conf{};
    conf.ifc_len = static_cast<int>(requests.size() * sizeof(ifreq));
    conf.ifc_req = requests.data();
    if (ioctl(query.get(), SIOCGIFCONF, &conf) != 0) return true;

    // Only what the kernel wrote, never more than the buffer holds.
    const size_t returned = static_cast<size_t>(std::max(conf.ifc_len, 0)) / sizeof(ifreq);
    const size_t count = std::min(returned, requests.size());
    for (size_t i = count; i-- > 0;) {
        InterfaceRecord record;
        ifreq request{};
        memcpy(request.ifr_name, requests[i].ifr_name, IFNAMSIZ - 1);
        if (ioctl(query.get(), SIOCGIFADDR, &request) == 0) {
            std::string local = ipv4_text(request.ifr_addr);
            if (local != "127.0.0.1") record.local = local;
        }
        request = ifreq{};
        memcpy(request.ifr_name, requests[i].ifr_name, IFNAMSIZ - 1);
        if (ioctl(query.get(), SIOCGIFBRDADDR, &request) == 0) {
            std::string broadcast = ipv4_text(request.ifr_broadaddr);
            if (broadcast != "0.0.0.0") record.broadcast = broadcast;
        }
        out.push_back(record);
    }
    return true;
}

void report_broadcast(const std::string& address) { qvlog::err("ALERT:[brd_address] " + address); }

sockaddr_in udp_address(const std::string& ip) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(I_PORT_UDP_SEND_PORT);
    address.sin_addr.s_addr = inet_addr(ip.c_str());
    return address;
}

// A datagram as one line of text: up to its first zero byte, within what was
// received, with control characters masked so that no datagram can add a
// line of its own to the device listing.
std::string reply_text(const char* data, size_t received) {
    std::string text(data, strnlen(data, received));
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = '?';
    }
    return text;
}

// Splits the way repeated getline with '.' does: no empty last field after a
// trailing '.'.
std::vector<std::string> reply_fields(const std::string& text) {
    std::vector<std::string> fields;
    std::istringstream in(text);
    std::string field;
    while (std::getline(in, field, '.')) fields.push_back(field);
    return fields;
}

struct Channel {
    UniqueFd sock;
    sockaddr_in destination{};
    std::string local;  // empty: the interface has no usable address to bind
};

// Probes one broadcast domain and listens until it falls quiet.
void probe_channel(Channel& channel, const std::string& brand, DiscoveryMap& found) {
    using Clock = std::chrono::steady_clock;
    const int fd = channel.sock.get();
    if (!channel.local.empty()) {
        sockaddr_in local = udp_address(channel.local);
        bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    sendto(fd, brand.data(), brand.size(), 0, reinterpret_cast<const sockaddr*>(&channel.destination),
           sizeof channel.destination);
    qvlog::err("ALERT:[find printer network] send " + brand);

    const auto deadline = Clock::now() + kChannelLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            std::min<Clock::duration>(kQuietTime, deadline - Clock::now()));
        // A zero receive timeout would mean "wait for ever".
        if (left.count() < 1000) break;
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(left.count() / 1000000);
        timeout.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

        char buffer[kReplyBytes + 1] = {};
        sockaddr_in source{};
        socklen_t source_len = sizeof source;
        const ssize_t received =
            recvfrom(fd, buffer, kReplyBytes, 0, reinterpret_cast<sockaddr*>(&source), &source_len);
        qvlog::err("ALERT:[find printer network] recvBuf: ");
        if (received <= 0) break;

        const std::string address = ipv4_text(reinterpret_cast<const sockaddr&>(source));
        qvlog::out("recvBuf=" + take_discovery_reply(buffer, static_cast<size_t>(received), brand, address, found));
    }
}

}  // namespace

std::string take_discovery_reply(const char* data, size_t received, const std::string& brand,
                                 const std::string& source, DiscoveryMap& found) {
    const std::string text = reply_text(data, received);
    const std::string prefix = brand + ".";
    if (text.compare(0, prefix.size(), prefix) != 0) return text;

    const std::vector<std::string> fields = reply_fields(text);
    if (fields.size() > 2) {
        found[source + "/" + fields[2]] = fields[1];
    } else if (fields.size() == 2) {
        found[source] = fields[1];
    }
    return text;
}

int QVTSocketClient::get_local_ip(std::vector<std::string>& out) {
    std::vector<InterfaceRecord> records;
    if (!interface_records(records)) return -1;
    for (const auto& record : records) {
        if (!record.local.empty()) out.push_back(record.local);
    }
    return static_cast<int>(out.size());
}

int QVTSocketClient::get_Broadcast_address(std::vector<std::string>& out) {
    std::vector<InterfaceRecord> records;
    if (!interface_records(records)) return -1;
    for (const auto& record : records) {
        if (record.broadcast.empty()) continue;
        out.push_back(record.broadcast);
        report_broadcast(record.broadcast);
    }
    return static_cast<int>(out.size());
}

void QVTSocketClient::QVTFind(DiscoveryMap& found, std::string brand) {
    qvlog::err("ALERT:[find printer network] begin： ");

    // Each broadcast address goes with the address of its own interface.
    std::vector<InterfaceRecord> records;
    interface_records(records);
    std::vector<Channel> channels;
    for (const auto& record : records) {
        if (record.broadcast.empty()) continue;
        report_broadcast(record.broadcast);
        Channel channel;
        channel.sock.reset(socket(AF_INET, SOCK_DGRAM, 0));
        const int on = 1;
        setsockopt(channel.sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        channel.destination = udp_address(record.broadcast);
        channel.local = record.local;
        channels.push_back(std::move(channel));
    }

    for (auto& channel : channels) {
        probe_channel(channel, brand, found);
        channel.sock.reset();
    }
}
