#pragma once
// Fake printers on the emulated USB bus, for the tests: plugging one in, and
// the environment that puts a child program on that bus.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "process.h"
#include "usb_printer.h"

namespace qvtest {

// Plugs a printer with this product id (and the first brand's vendor id)
// into `bed`, answering as `script` says; null, with the test failed, when
// umockdev refuses.
qvemu::UsbPrinter* plug(qvemu::UsbPrinterBed& bed, uint16_t product_id, const qvemu::Script& script = {});

// The environment entries a child needs to run on the emulated bus of this
// process's testbed, for ProcSpec::env; empty with a reason when the
// preload or the testbed is missing.
std::map<std::string, std::optional<std::string>> bus_env(std::string* why);
// Adds bus_env() to what `spec` sets in the environment; false, with the
// reason, when there is nothing to add (the child would see the host's
// buses).
bool put_on_bus(ProcSpec& spec, std::string* why);

}  // namespace qvtest
