#pragma once
// The two drivers of the printer family, one per brand, and the choice of
// driver for a device that discovery found.
#include <pappl/pappl.h>

namespace qvapp {

// The driver table handed to PAPPL ("qvback", "jnback").
pappl_pr_driver_t* driver_table(int* count);

// Fills the driver data of a printer being created or loaded.
bool driver_callback(pappl_system_t* system, const char* driver_name, const char* device_uri,
                     const char* device_id, pappl_pr_driver_data_t* data, ipp_t** attrs, void* cbdata);

// The driver for a device of our schemes (by its URI), or nullptr.
const char* autoadd_callback(const char* device_info, const char* device_uri, const char* device_id,
                             void* data);

}  // namespace qvapp
