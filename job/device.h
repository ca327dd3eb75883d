#pragma once
// Device URIs of the printer family and the device client each one needs.
// Both programs read a URI here, so they accept exactly the same ones:
//   qvback://192.0.2.10                  a network printer
//   qvback://printer.example             the same by host name, looked up
//                                        at each connection
//   qvback://192.0.2.10/aa:bb:cc:dd:ee:01 a network printer that can be
//                                        woken up
//   jnback://usb_jn_printer/614          a USB printer of the brand, by
//                                        product id
#include <memory>
#include <optional>
#include <string>

#include "common/brand.h"
#include "common/option_map.h"
#include "protocol/comu_client.h"

namespace qvjob {

struct DeviceAddress {
    qvbrand::Brand brand = qvbrand::Brand::Quorvanta;
    // What follows "scheme://": the device address the transports take.
    std::string address;
    bool usb = false;
};

// The address of a URI of either brand's scheme; nullopt (and the reason,
// a sentence for the user, in `why`, when given) for anything a job could
// not reach.
std::optional<DeviceAddress> parse_device_uri(const std::string& uri, std::string* why = nullptr);

// The IPv4 address a host name has now, as text; "" when it has none.
std::string resolve_ipv4(const std::string& host);
// The address with its host name, if it has one, looked up now (unchanged
// when the lookup fails: the connection then fails as for a printer that is
// off).
DeviceAddress resolved(const DeviceAddress& device);

// A device client of the transport the address names, its host name looked
// up now; not connected.
std::unique_ptr<QVTComuClient> make_client(const DeviceAddress& device);

// Network and then USB discovery for `brand`, as the backend's listing runs
// them.
DiscoveryMap discover(qvbrand::Brand brand);

}  // namespace qvjob
