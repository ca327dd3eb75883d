#pragma once
// Device URIs of the printer family, in the backend's forms
// (qvback://192.0.2.10/aa:bb:cc:dd:ee:01, jnback://192.0.2.11,
// qvback://usb_qvr_printer/561), as PAPPL device schemes.
#include <memory>
#include <string>
#include <vector>

#include "common/option_map.h"
#include "protocol/comu_client.h"

namespace qvapp {

enum class Brand { Quorvanta, JN };

// The scheme of a brand ("qvback", "jnback") and the word its printers
// answer discovery with ("Quorvanta", "JN").
const char* scheme_of(Brand brand);
const char* discovery_word(Brand brand);
// The prefix of the backend's make-and-model field ("QVR", "JN").
const char* model_prefix(Brand brand);

struct DeviceUri {
    Brand brand = Brand::Quorvanta;
    std::string address;  // the device address: what follows "scheme://"
    bool usb = false;
};

// Parses a device URI of either scheme. Only the address forms the
// transports understand are accepted: a dotted IPv4 address with an optional
// "/" and hardware address, or a USB pseudo-host with "/" and a decimal
// product id.
bool parse_device_uri(const std::string& uri, DeviceUri* out);

// A device client for the address, of the transport the address names;
// not connected.
std::unique_ptr<QVTComuClient> make_client(const DeviceUri& uri);

// One printer found by discovery, as PAPPL lists devices.
struct FoundDevice {
    std::string info;       // "QVR HTZ-K582PRW"
    std::string uri;        // "qvback://198.18.1.2/aa:bb:cc:dd:ee:01"
    std::string device_id;  // IEEE 1284 device ID
};

// The device entries for a Discovery map of `brand`, in its order.
std::vector<FoundDevice> found_devices(const DiscoveryMap& found, Brand brand);

// Runs network and USB discovery for `brand` (the same discovery the
// backend's listing runs).
DiscoveryMap discover(Brand brand);

// The data behind a PAPPL device of our schemes. Opening one does no I/O:
// each job connects when its document is ready, so that waiting for an
// unreachable printer stays with the job, where it can be cancelled.
// A job keeps nothing here: PAPPL may run two jobs' threads on one printer,
// so a job's state lives in the job.
struct DeviceHandle {
    DeviceUri uri;
};

// Registers the "qvback" and "jnback" device schemes with PAPPL.
void register_device_schemes();

}  // namespace qvapp
