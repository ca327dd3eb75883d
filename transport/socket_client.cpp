/*
 * Implements the TCP side of the network client. The constructor splits "ip" or "ip/mac" text,
 * opens the stream socket and fills in the port 16002 address. connect_device tries once; on
 * failure it sends Wake-on-LAN packets and retries on fresh sockets, accepting a woken printer
 * only after machine_ready_state finds it ready. write_data and read_data loop until the whole
 * length has moved, and get_response reads one frame of fixed-size fields around a JSON body. All
 * of these share the single socket held in sock.
 */
#include "transport/socket_client.h"

#include <arpa/inet.h>
#include <endian.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include "common/log.h"
#include "transport/messages.h"
#include "common/unique_fd.h"
#include "transport/interfaces.h"

namespace {

// In the worst case, connect_device sleeps about 24 s on top of its connect and read waits. That
// is two wake waits of 2 s, then up to ten readiness polls with 2 s after each.
constexpr int kReceiveTimeoutS = 60;
constexpr int kSendTimeoutS = 10;
constexpr int kWakeAttempts = 2;
constexpr int kReadyPolls = 10;
constexpr auto kWakeWait = std::chrono::seconds(2);
constexpr auto kPollWait = std::chrono::seconds(2);
// UDP port 9, the port commonly used for Wake-on-LAN.
constexpr int kWakePort = 9;

// Returns -1 for any character that is not a hex digit in either case.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "aa:bb:cc:dd:ee:ff" with any one-character separators.
bool parse_mac(const std::string& text, unsigned char out[6]) {
    // Six two-digit groups and five separators give 6*2+5 = 17 characters. The digits of group i
    // sit at 3*i and 3*i+1, and its separator at 3*i+2.
    if (text.size() != 17) return false;
    unsigned char bytes[6];
    for (int i = 0; i < 6; ++i) {
        int hi = hex_value(text[3 * i]), lo = hex_value(text[3 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // A separator may be any character except a letter or digit, so "aabbccddeeff00000" fails
        // at index 2. `out` is written only on success.
        if (i < 5 && isalnum(static_cast<unsigned char>(text[3 * i + 2]))) return false;
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    memcpy(out, bytes, sizeof bytes);
    return true;
}

// Close-on-exec, so a program this process executes does not inherit the printer link.
int stream_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

}  // namespace

QVTSocketClient::QVTSocketClient() {}

QVTSocketClient::QVTSocketClient(std::string address) {
    sock.reset(stream_socket());
    if (!sock.valid()) {
        qvlog::err(qvtransport::text(qvtransport::Msg::SocketCreateFailed));
        return;
    }
    size_t slash = address.find('/');
    if (slash == std::string::npos) {
        ip_text = address;
    } else {
        ip_text = address.substr(0, slash);
        qvlog::err(qvtransport::text(qvtransport::Msg::SocketIp) + ip_text);
        mac_text = address.substr(slash + 1);
        qvlog::err(qvtransport::text(qvtransport::Msg::SocketMac) + mac_text);
        if (!parse_mac(mac_text, mac_bytes)) {
            // A guessed address would wake some other machine, or nobody.
            qvlog::err(qvtransport::text(qvtransport::Msg::SocketMacUnreadable) + mac_text);
            mac_text.clear();
        }
    }
    server_addr.sin_family = AF_INET;
    server_addr.sin_port = htons(I_PORT_TCP_CONNECT_PORT);
    // Text that is not a dotted IPv4 address becomes INADDR_NONE rather than leaving 0.0.0.0.
    if (inet_pton(AF_INET, ip_text.c_str(), &server_addr.sin_addr) != 1)
        server_addr.sin_addr.s_addr = INADDR_NONE;
    server_addr_len = sizeof(sockaddr_in);
}

QVTSocketClient::~QVTSocketClient() = default;

// Failures are only logged; the socket keeps its defaults and the connection is still attempted.
void QVTSocketClient::apply_timeouts() {
    timeval rcv{kReceiveTimeoutS, 0};
    if (setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0)
        // "recive", "devie": the log texts are kept as administrators and
        // their log filters know them.
        qvlog::err(qvtransport::text(qvtransport::Msg::ReceiveTimeoutFailed));
    timeval snd{kSendTimeoutS, 0};
    if (setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0)
        qvlog::err(qvtransport::text(qvtransport::Msg::SendTimeoutFailed));
}

// With `fresh` false, this reuses the constructor's socket.
bool QVTSocketClient::attempt_connect(bool fresh) {
    if (fresh) {
        // After a timed-out attempt the old socket is still connecting in the
        // background and would refuse a second connect() at once.
        sock.reset(stream_socket());
        if (!sock.valid()) return false;
        apply_timeouts();
    }
    // Catches a constructor whose socket could not be made, or a socket closed by
    // disconect_device.
    if (!sock.valid()) return false;
    return connect(sock.get(), reinterpret_cast<sockaddr*>(&server_addr), server_addr_len) == 0;
}

// Returns 0 when connected, -1 otherwise. Only a printer reached after a wake must also pass the
// readiness polls. If it never gets ready, the call ends with -1 at once, without trying the
// second wake.
int QVTSocketClient::connect_device() {
    // Timeouts are applied here rather than in the constructor, and again on each fresh socket.
    if (sock.valid()) apply_timeouts();
    if (attempt_connect(false)) return 0;
    for (int attempt = 0; attempt < kWakeAttempts; ++attempt) {
        qvlog::err(qvtransport::text(qvtransport::Msg::WakeUp));
        wake_device();
        std::this_thread::sleep_for(kWakeWait);
        if (attempt_connect(true)) {
            if (machine_ready_state()) return 0;
            qvlog::err(qvtransport::text(qvtransport::Msg::NeverReady));
            return -1;
        }
    }
    qvlog::err(qvtransport::text(qvtransport::Msg::ConnectFailed));
    return -1;
}

void QVTSocketClient::wake_device() {
    // No readable hardware address was parsed, so there is nothing to send.
    if (mac_text.empty()) return;
    UniqueFd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!udp.valid()) {
        qvlog::err(std::string(qvtransport::text(qvtransport::Msg::WakeSocketFailed)) + strerror(errno));
        return;
    }
    int on = 1;
    // Without SO_BROADCAST the kernel refuses broadcast destinations. The result is unchecked, so
    // a refusal shows up only as a logged sendto failure.
    setsockopt(udp.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // The magic packet is six 0xFF bytes followed by the hardware address sixteen times: 6 + 16*6
    // = 102 bytes.
    unsigned char packet[102];
    for (int i = 0; i < 6; ++i) packet[i] = 0xFF;
    for (int rep = 0; rep < 16; ++rep)
        for (int i = 0; i < 6; ++i) packet[6 + 6 * rep + i] = mac_bytes[i];

    // The limited broadcast follows the default route only: without one it
    // goes nowhere, and on a host with several networks it may leave on the
    // wrong one. The directed broadcast of the network that holds the
    // printer's address leaves on the printer's own link.
    std::vector<in_addr> targets{in_addr{htonl(INADDR_BROADCAST)}};
    std::vector<Ipv4Record> records;
    // If the records cannot be read, the list stays empty and only the limited broadcast goes out.
    ipv4_records(records);
    for (const Ipv4Record& record : records) {
        if (!record.has_local || !record.has_broadcast) continue;
        const in_addr_t mask = record.netmask.s_addr;
        if ((record.local.s_addr & mask) != (server_addr.sin_addr.s_addr & mask)) continue;
        const bool seen = std::any_of(targets.begin(), targets.end(),
                                      [&](in_addr t) { return t.s_addr == record.broadcast.s_addr; });
        if (!seen) targets.push_back(record.broadcast);
    }
    for (const in_addr target : targets) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kWakePort);
        to.sin_addr = target;
        // Each failing target is logged on its own, and the remaining targets still get the
        // packet.
        if (sendto(udp.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
            qvlog::err(qvtransport::text(qvtransport::Msg::WakePacketTo) + ipv4_text(target) + qvtransport::text(qvtransport::Msg::WakePacketNotSent) +
                       strerror(errno));
        }
    }
}

// Returns true on the first poll where query_dev_state returns 0 and can_machine_dotask agrees.
// After each failed poll it sleeps 2 s, including after the tenth.
bool QVTSocketClient::machine_ready_state() {
    for (int poll = 0; poll < kReadyPolls; ++poll) {
        if (query_dev_state() == 0 && can_machine_dotask()) return true;
        std::this_thread::sleep_for(kPollWait);
    }
    return false;
}

bool QVTSocketClient::write_data(const void* data, int length) {
    // A negative length fails at once; zero succeeds without calling send.
    if (length < 0) return false;
    const char* p = static_cast<const char*>(data);
    int sent = 0;
    while (sent < length) {
        ssize_t n = send(sock.get(), p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;  // a signal must not tear the frame
        // Zero or an error, a send timeout included, ends the loop. MSG_NOSIGNAL turns a closed
        // peer into an error instead of SIGPIPE.
        if (n <= 0) break;
        sent += static_cast<int>(n);
    }
    return sent == length;
}

bool QVTSocketClient::read_data(void* buffer, int length) {
    if (length < 0) return false;
    char* p = static_cast<char*>(buffer);
    int got = 0;
    while (got < length) {
        ssize_t n = recv(sock.get(), p + got, static_cast<size_t>(length - got), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed; negative means a failure or the receive timeout. A partial
        // read returns false and leaves the bytes already read in the buffer.
        if (n <= 0) break;
        got += static_cast<int>(n);
    }
    return got == length;
}

// A frame is four discarded fields of 2, 4, 2 and 2 bytes, a 2-byte body length, the body, and a
// 2-byte trailer. Any short read fails the whole frame.
bool QVTSocketClient::get_response(std::string& json) {
    unsigned char field[4];
    if (!read_data(field, 2) || !read_data(field, 4) || !read_data(field, 2) || !read_data(field, 2))
        return false;
    if (!read_data(field, 2)) return false;
    // Low byte first: bytes 0x10 0x01 give 0x0110 = 272.
    size_t json_len = static_cast<size_t>(field[0]) | static_cast<size_t>(field[1]) << 8;
    // The length field allows 65535 bytes; read them all so the next frame
    // starts where it should.
    std::vector<char> text(json_len + 1, '\0');
    if (json_len > 0 && !read_data(text.data(), static_cast<int>(json_len))) return false;
    // The extra byte from json_len + 1 guarantees a terminator, and a body with an embedded zero
    // byte is cut at that byte.
    json.assign(text.data());  // up to the first zero byte
    // The trailer is dropped. If it cannot be read the call returns false, even though json is
    // already set.
    return read_data(field, 2);
}

// After this call, connect_device's first attempt sees no socket, so only the fresh sockets on the
// wake path can connect.
void QVTSocketClient::disconect_device() { sock.reset(); }
