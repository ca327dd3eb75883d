// Network discovery: a UDP probe carrying the brand word on every local
// broadcast domain, and the printers' answers collected into the listing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "common/log.h"
#include "transport/messages.h"
#include "common/unique_fd.h"
#include "transport/interfaces.h"
#include "transport/socket_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReplyBytes = 128;
// A channel ends after this long without a datagram...
constexpr auto kQuietTime = std::chrono::seconds(2);
// ...and in any case this long after its probe, so that a sender that never
// pauses cannot hold the listing past the scheduler's patience.
constexpr auto kChannelLimit = std::chrono::seconds(5);
constexpr size_t kHardwareAddressLength = 17;
// Datagrams kept per network for the window (8 MiB at most): the window
// bounds the time a flood costs, this the memory.
constexpr size_t kMaxReplies = 65536;

void report_broadcast(const std::string& address) { qvlog::err(qvtransport::text(qvtransport::Msg::BroadcastAddress) + address); }

sockaddr_in udp_address(in_addr ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr = ip;
    return address;
}

// A datagram as one line of text: up to its first zero byte, within what was
// received, with control characters masked so that no datagram can add a
// line of its own to the log.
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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Six two-digit hex numbers joined by ':' or '-', after trimming whitespace
// (printers end their answer with a line break or pad it with spaces). The
// text goes into the device URI, so nothing else is let through.
bool hardware_address(std::string field, std::string& out) {
    const auto first = std::find_if_not(field.begin(), field.end(), is_space);
    const auto last = std::find_if_not(field.rbegin(), field.rend(), is_space).base();
    field = first < last ? std::string(first, last) : std::string();
    if (field.size() != kHardwareAddressLength) return false;
    for (size_t i = 0; i < field.size(); ++i) {
        const bool separator = i % 3 == 2;
        if (separator ? (field[i] != ':' && field[i] != '-') : !is_hex(field[i])) return false;
    }
    out = field;
    return true;
}

// One probe on one broadcast domain: its socket, where the probe goes, and
// what came back, in the order it came.
struct Channel {
    UniqueFd sock;
    sockaddr_in destination{};
    Clock::time_point probed{};
    Clock::time_point last_heard{};
    bool open = false;
    struct Reply {
        std::string data;
        std::string source;
    };
    std::vector<Reply> replies;

    Clock::time_point deadline() const { return std::min(last_heard + kQuietTime, probed + kChannelLimit); }
};

// The probe leaves from the record's own address on the discovery port, so
// the answer comes back to this socket. When another program holds that
// port (the other brand's backend, listing at the same moment), any free
// port of the same address does: printers answer the probe's source.
UniqueFd channel_socket(const Ipv4Record& record) {
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) return sock;
    const int on = 1;
    setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (record.has_local) {
        sockaddr_in local = udp_address(record.local, I_PORT_UDP_SEND_PORT);
        if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 &&
            errno == EADDRINUSE) {
            local.sin_port = 0;
            bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
        }
    }
    return sock;
}

// Everything waiting on a channel's socket.
void drain(Channel& channel) {
    for (;;) {
        char buffer[kReplyBytes] = {};
        sockaddr_in source{};
        socklen_t source_len = sizeof source;
        const ssize_t received = recvfrom(channel.sock.get(), buffer, kReplyBytes, 0,
                                          reinterpret_cast<sockaddr*>(&source), &source_len);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return;
        qvlog::err(qvtransport::text(qvtransport::Msg::DiscoveryReceive));
        qvlog::err(qvtransport::text(qvtransport::Msg::DiscoveryReply) + reply_text(buffer, static_cast<size_t>(received)));
        if (channel.replies.size() < kMaxReplies)
            channel.replies.push_back(
                {std::string(buffer, static_cast<size_t>(received)), ipv4_text(source.sin_addr)});
        channel.last_heard = Clock::now();
    }
}

void close_channel(Channel& channel) {
    // The receive attempt that found the network quiet.
    qvlog::err(qvtransport::text(qvtransport::Msg::DiscoveryReceive));
    channel.sock.reset();
    channel.open = false;
}

// Listens on every channel at once until each has gone quiet or reached its
// limit.
void listen_all(std::vector<Channel>& channels) {
    for (;;) {
        std::vector<pollfd> waiting;
        std::vector<Channel*> owners;
        Clock::time_point next = Clock::time_point::max();
        const Clock::time_point now = Clock::now();
        for (Channel& channel : channels) {
            if (!channel.open) continue;
            if (channel.deadline() <= now) {
                close_channel(channel);
                continue;
            }
            next = std::min(next, channel.deadline());
            waiting.push_back(pollfd{channel.sock.get(), POLLIN, 0});
            owners.push_back(&channel);
        }
        if (waiting.empty()) return;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
                          std::chrono::milliseconds(1);
        const int ready = poll(waiting.data(), waiting.size(), static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            for (Channel* channel : owners) close_channel(*channel);
            return;
        }
        for (size_t i = 0; ready > 0 && i < waiting.size(); ++i) {
            if (waiting[i].revents & (POLLIN | POLLERR)) drain(*owners[i]);
        }
    }
}

}  // namespace

std::string take_discovery_reply(const char* data, size_t received, const std::string& brand,
                                 const std::string& source, DiscoveryMap& found) {
    const std::string text = reply_text(data, received);
    const std::string prefix = brand + ".";
    if (text.compare(0, prefix.size(), prefix) != 0) return text;

    // Split before masking, so that a line break after the hardware address
    // is trimmed away rather than turned into part of it.
    const std::vector<std::string> fields = reply_fields(std::string(data, strnlen(data, received)));
    if (fields.size() < 2) return text;
    const std::string description = reply_text(fields[1].data(), fields[1].size());
    std::string key = source;
    if (fields.size() > 2) {
        std::string mac;
        if (hardware_address(fields[2], mac)) {
            key += "/" + mac;
        } else {
            qvlog::err(qvtransport::text(qvtransport::Msg::DiscoveryBadHardwareAddress) + source + ": " +
                       reply_text(fields[2].data(), fields[2].size()));
        }
    }
    found[key] = description;
    if (found.size() > kMaxNetworkPrinters) {
        auto last = std::prev(found.end());
        qvlog::err(qvtransport::text(qvtransport::Msg::DiscoveryTooMany) + last->first);
        found.erase(last);
    }
    return text;
}

int QVTSocketClient::get_local_ip(std::vector<std::string>& out) {
    std::vector<Ipv4Record> records;
    if (!ipv4_records(records)) return -1;
    for (const auto& record : records) {
        if (!record.has_local) continue;
        const std::string local = ipv4_text(record.local);
        if (local != "127.0.0.1") out.push_back(local);
    }
    return static_cast<int>(out.size());
}

int QVTSocketClient::get_Broadcast_address(std::vector<std::string>& out) {
    std::vector<Ipv4Record> records;
    if (!ipv4_records(records)) return -1;
    for (const auto& record : records) {
        if (!record.has_broadcast) continue;
        out.push_back(ipv4_text(record.broadcast));
        report_broadcast(out.back());
    }
    return static_cast<int>(out.size());
}

void QVTSocketClient::QVTFind(DiscoveryMap& found, std::string brand) {
    qvlog::err(qvtransport::text(qvtransport::Msg::DiscoveryBegin));

    // One channel per broadcast domain: each address record with its own
    // broadcast address and its own address to send from. Two records of
    // one link in the same domain need one probe only.
    std::vector<Ipv4Record> records;
    ipv4_records(records);
    std::vector<Channel> channels;
    std::set<std::pair<std::string, in_addr_t>> domains;
    for (const auto& record : records) {
        if (!record.has_broadcast) continue;
        const std::string link = record.name.substr(0, record.name.find(':'));
        if (!domains.insert({link, record.broadcast.s_addr}).second) continue;
        report_broadcast(ipv4_text(record.broadcast));
        Channel channel;
        channel.sock = channel_socket(record);
        channel.destination = udp_address(record.broadcast, I_PORT_UDP_SEND_PORT);
        channels.push_back(std::move(channel));
    }

    // All probes go out first and every network is listened to at once, so
    // the listing costs one quiet time, not one per network.
    for (Channel& channel : channels) {
        sendto(channel.sock.get(), brand.data(), brand.size(), 0,
               reinterpret_cast<const sockaddr*>(&channel.destination), sizeof channel.destination);
        qvlog::err(qvtransport::text(qvtransport::Msg::DiscoverySend) + brand);
        channel.probed = channel.last_heard = Clock::now();
        channel.open = true;
    }
    listen_all(channels);

    // Entered network by network, each in the order it arrived, as if the
    // networks had been asked one after another: the same key keeps the
    // same answer.
    for (const Channel& channel : channels) {
        for (const Channel::Reply& reply : channel.replies)
            take_discovery_reply(reply.data.data(), reply.data.size(), brand, reply.source, found);
    }
}
