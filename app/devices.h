#pragma once
// The printer family's device URIs (job/device.h) as PAPPL device schemes,
// and what discovery finds as PAPPL's device entries.
#include <memory>
#include <string>
#include <vector>

#include "common/brand.h"
#include "common/option_map.h"
#include "job/device.h"

namespace qvapp {

// Whether a device URI can work in this application, and if not, why.
struct UriCheck {
    bool ok = false;
    qvjob::DeviceAddress device;
    std::string reason;  // for a refusal: a sentence for the user
};

// The URIs a printer of this application may have: job/device.h's forms,
// plus what a user adds by hand:
// - a host name instead of the IPv4 address (qvback://printer.example);
// - socket://HOST[:16002][/], the web page's "Network Printer", of the
//   brand `driver` names ("jnback" the second brand, anything else the
//   first);
// and USB product ids limited to the printers' own. Host names are looked
// up only when `resolve` is set (when a printer is added, never when the
// server loads its printers: a name service not up yet must not lose one).
UriCheck check_device_uri(const std::string& uri, const char* driver = nullptr, bool resolve = true);

// The IPv4 address of a host name, or "" when it has none.
std::string resolve_ipv4(const std::string& host);

// The device with its host name, if it has one, looked up now (each job
// does, so a printer whose address changes keeps working). A name that
// does not resolve stays as it is: the client cannot connect to it and the
// job waits as for any printer that does not answer.
qvjob::DeviceAddress resolved(const qvjob::DeviceAddress& device);

// One printer found by discovery, as PAPPL lists devices.
struct FoundDevice {
    std::string info;       // "QVR HTZ-K582PRW"
    std::string uri;        // "qvback://198.18.1.2/aa:bb:cc:dd:ee:01"
    std::string device_id;  // IEEE 1284 device ID
};

// The device entries for a Discovery map of `brand`, in its order.
std::vector<FoundDevice> found_devices(const DiscoveryMap& found, qvbrand::Brand brand);

// The data behind a PAPPL device of our schemes. Opening one does no I/O:
// each job connects when its document is ready, so that waiting for an
// unreachable printer stays with the job, where it can be cancelled.
// A job keeps nothing here: PAPPL may run two jobs' threads on one printer,
// so a job's state lives in the job.
struct DeviceHandle {
    qvjob::DeviceAddress uri;
};

// Registers the "qvback" and "jnback" device schemes with PAPPL.
void register_device_schemes();

}  // namespace qvapp
