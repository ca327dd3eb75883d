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
