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
    // A network printer named by a host name rather than an address: the
    // name is looked up again for each job (a printer whose address changes
    // keeps working).
    std::string host_name;
};

// Whether a device URI can work, and if not, why.
struct UriCheck {
    bool ok = false;
    DeviceUri uri;
    std::string reason;  // for a refusal: a sentence for the user
};

// The one place that decides which device URIs are accepted:
// - qvback:// or jnback:// with a dotted IPv4 address and an optional "/"
//   and hardware address, or a host name that resolves to an IPv4 address;
// - qvback://usb_qvr_printer/PID or jnback://usb_jn_printer/PID with one of
//   the printers' USB product ids;
// - socket://HOST[:16002][/] (the web page's "Network Printer"), of the
//   brand `driver` names ("qvback" or "jnback"; the first brand otherwise).
// Host names are looked up only when `resolve` is set.
UriCheck check_device_uri(const std::string& uri, const char* driver = nullptr, bool resolve = true);

// Parses a device URI of either scheme (check_device_uri without looking
// host names up).
bool parse_device_uri(const std::string& uri, DeviceUri* out);

// The IPv4 address of a host name, or "" when it has none.
std::string resolve_ipv4(const std::string& host);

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

// What a job keeps on the printer's open device between PAPPL's callbacks
// (the raster pages of a job on their way to a TIFF file).
class JobState {
public:
    virtual ~JobState() = default;
};

// The data behind a PAPPL device of our schemes. Opening one does no I/O:
// each job connects when its document is ready, so that waiting for an
// unreachable printer stays with the job, where it can be cancelled.
struct DeviceHandle {
    DeviceUri uri;
    std::unique_ptr<JobState> job_state;
};

// Registers the "qvback" and "jnback" device schemes with PAPPL.
void register_device_schemes();

}  // namespace qvapp
