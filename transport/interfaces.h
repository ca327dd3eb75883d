#pragma once
// The host's IPv4 address records as the interface ioctls list them, each
// with its own broadcast address and netmask.
#include <netinet/in.h>

#include <string>
#include <vector>

struct Ipv4Record {
    std::string name;      // interface name or address label ("eth0", "eth0:1")
    in_addr local{};
    in_addr netmask{};
    in_addr broadcast{};   // INADDR_ANY when the record has none
    bool has_local = false;
    bool has_broadcast = false;
};

// The interface request holds this many records; a host with more IPv4
// addresses is seen through the first ones the kernel hands back.
constexpr int kMaxInterfaceRecords = 32;

// Fills `out` with the address records, last to first. Returns false when
// no query socket can be opened.
bool ipv4_records(std::vector<Ipv4Record>& out);

// Dotted text of an IPv4 address.
std::string ipv4_text(in_addr address);
