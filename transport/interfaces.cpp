#include "transport/interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/unique_fd.h"

namespace {

in_addr address_of(const sockaddr& address) {
    sockaddr_in in{};
    memcpy(&in, &address, sizeof in);
    return in.sin_addr;
}

// Asks about one record. The request carries the record's own address as
// well as its name: the kernel then answers for that address, where a name
// alone gets the interface's first address, so a second subnet on the same
// link would be answered for the first.
bool query(int fd, unsigned long request, const ifreq& record, sockaddr& answer) {
    ifreq ask{};
    memcpy(ask.ifr_name, record.ifr_name, IFNAMSIZ - 1);
    ask.ifr_addr = record.ifr_addr;
    if (ioctl(fd, request, &ask) != 0) return false;
    answer = request == SIOCGIFBRDADDR ? ask.ifr_broadaddr
             : request == SIOCGIFNETMASK ? ask.ifr_netmask
                                          : ask.ifr_addr;
    return true;
}

}  // namespace

std::string ipv4_text(in_addr address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

bool ipv4_records(std::vector<Ipv4Record>& out) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;

    std::vector<ifreq> requests(kMaxInterfaceRecords);
    ifconf conf{};
    conf.ifc_len = static_cast<int>(requests.size() * sizeof(ifreq));
    conf.ifc_req = requests.data();
    if (ioctl(fd.get(), SIOCGIFCONF, &conf) != 0) return true;

    // Only what the kernel wrote, never more than the buffer holds.
    const size_t returned = static_cast<size_t>(std::max(conf.ifc_len, 0)) / sizeof(ifreq);
    const size_t count = std::min(returned, requests.size());
    for (size_t i = count; i-- > 0;) {
        const ifreq& request = requests[i];
        if (request.ifr_addr.sa_family != AF_INET) continue;
        Ipv4Record record;
        record.name.assign(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
        sockaddr answer{};
        if (query(fd.get(), SIOCGIFADDR, request, answer)) {
            record.local = address_of(answer);
            record.has_local = true;
        }
        if (query(fd.get(), SIOCGIFNETMASK, request, answer)) record.netmask = address_of(answer);
        if (query(fd.get(), SIOCGIFBRDADDR, request, answer)) {
            record.broadcast = address_of(answer);
            record.has_broadcast = record.broadcast.s_addr != htonl(INADDR_ANY);
        }
        out.push_back(record);
    }
    return true;
}
