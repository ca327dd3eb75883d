#pragma once
// Device URIs of the printer family and the device client each one needs.
// Both programs read a URI here, so they accept exactly the same ones:
//   qvback://192.0.2.10                  a network printer
//   qvback://192.0.2.10/aa:bb:cc:dd:ee:01 the same, which can be woken up
//   jnback://usb_jn_printer/562          a USB printer by product id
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

// The address of a URI of either brand's scheme; nullopt (and the reason in
// `why`, when given) for anything a job could not reach.
std::optional<DeviceAddress> parse_device_uri(const std::string& uri, std::string* why = nullptr);
// The same for a device address without its scheme, of `brand`.
std::optional<DeviceAddress> parse_device_address(qvbrand::Brand brand, const std::string& address,
                                                  std::string* why = nullptr);

// A device client of the transport the address names; not connected.
std::unique_ptr<QVTComuClient> make_client(const DeviceAddress& device);

// Network and then USB discovery for `brand`, as the backend's listing runs
// them.
DiscoveryMap discover(qvbrand::Brand brand);

}  // namespace qvjob
