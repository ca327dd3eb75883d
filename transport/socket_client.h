#pragma once
// The network device client: frames over TCP port 16002, Wake-on-LAN when the
// printer does not answer, and UDP discovery.
#include <netinet/in.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "protocol/comu_client.h"
#include "transport/ports.h"

// Every printer that answers within the listing's window is listed, up to
// this many, far above any real site: a sender announcing ever new printers
// cannot make the scheduler's device list endless. Past it the first ones
// in key order stay, whatever order the answers came in.
constexpr size_t kMaxNetworkPrinters = 4096;

// One discovery datagram of `received` bytes from `source` (dotted address):
// the printer it announces for `brand` is added to `found`. Returns the
// datagram as one line of text, as it goes to the log. The hardware address
// (third field) is taken only in its 17-character form; otherwise the
// printer is entered under `source` alone. When `found` would hold more
// than kMaxNetworkPrinters entries, the last one in key order is dropped
// (and logged).
std::string take_discovery_reply(const char* data, size_t received, const std::string& brand,
                                 const std::string& source, DiscoveryMap& found);

class QVTSocketClient : public QVTComuClient {
public:
    QVTSocketClient();
    explicit QVTSocketClient(std::string address);

    int connect_device() override;
    bool write_data(const void* data, int length) override;
    bool read_data(void* buffer, int length) override;
    void disconect_device() override;
    void QVTFind(DiscoveryMap& found, std::string brand) override;
    ~QVTSocketClient() override;
    bool get_response(std::string& json) override;

    void wake_device();
    bool machine_ready_state();
    int get_local_ip(std::vector<std::string>& out);
    // Name kept, capital letter and all, as existing code knows it.
    int get_Broadcast_address(std::vector<std::string>& out);

    // The hardware address as parsed from the address text (all zero when
    // the text carried none or an unreadable one).
    const unsigned char* hardware_address() const { return mac_bytes; }

protected:
    // Takes over a socket that is already connected, and closes it in the
    // end: a harness drives the frame reader through its end of a socket
    // pair without any network.
    struct AdoptConnected {};
    QVTSocketClient(AdoptConnected, int connected_fd) : sock(connected_fd) {}

private:
    // One connection attempt on a fresh socket, so that an attempt the
    // kernel is still completing never blocks the next one.
    bool attempt_connect(bool fresh);
    void apply_timeouts();

    UniqueFd sock;
    sockaddr_in server_addr{};
    int server_addr_len = sizeof(sockaddr_in);
    std::string ip_text;
    std::string mac_text;
    unsigned char mac_bytes[6] = {0, 0, 0, 0, 0, 0};
};
