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
// which the backend takes too, plus socket://HOST[:16002][/], the web
// page's "Network Printer", of the brand `driver` names ("jnback" the second
// brand, anything else the first). Host names are looked up only when
// `resolve` is set (when a printer is added, never when the server loads
// its printers: a name service not up yet must not lose one); each job's
// connection looks them up again (qvjob::make_client).
UriCheck check_device_uri(const std::string& uri, const char* driver = nullptr, bool resolve = true);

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
