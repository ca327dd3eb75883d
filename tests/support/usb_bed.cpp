/*
 * Connects tests to the emulated USB bus: it plugs fake printers into a testbed and gathers the
 * umockdev environment a child needs in order to reach the same bus.
 */
#include "usb_bed.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qvtest {

qvemu::UsbPrinter* plug(qvemu::UsbPrinterBed& bed, uint16_t product_id, const qvemu::Script& script) {
    std::string why;
    qvemu::UsbPrinter* printer = bed.add_printer(product_id, script, qvemu::kUsbVendor, &why);
    // EXPECT rather than ASSERT, so the caller goes on and must check for null.
    EXPECT_NE(printer, nullptr) << why;
    return printer;
}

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
    // The testbed directory comes from this process's own UMOCKDEV_DIR and is passed on, so the
    // child uses the same bed.
    env["UMOCKDEV_DIR"] = std::string(dir);
    return env;
}

bool put_on_bus(ProcSpec& spec, std::string* why) {
    const auto env = bus_env(why);
    for (const auto& [name, value] : env) spec.env[name] = value;
    return !env.empty();
}

}  // namespace qvtest
