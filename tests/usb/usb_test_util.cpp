/*
 * Builds the environment a child test program needs to run on the same umockdev testbed as this
 * process. It returns an empty map, with the reason in `why` when given, if qvemu reports no
 * preload library or `UMOCKDEV_DIR` is unset.
 */
#include "usb_test_util.h"

#include <cstdlib>

#include "usb_printer.h"

namespace usbtest {

std::map<std::string, std::optional<std::string>> bus_env(std::string* why) {
    std::map<std::string, std::optional<std::string>> env;
    if (qvemu::preload_library().empty()) {
        if (why) *why = "umockdev preload library missing";
        return env;
    }
    const char* dir = std::getenv("UMOCKDEV_DIR");
    if (!dir) {
        if (why) *why = "no umockdev testbed in this process";
        return env;
    }
    for (const auto& [name, value] : qvemu::preload_env()) env[name] = value;
    // This process's testbed directory is passed on so that the child joins the same testbed.
    env["UMOCKDEV_DIR"] = std::string(dir);
    return env;
}

}  // namespace usbtest
