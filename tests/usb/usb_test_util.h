#pragma once
// Shared by the USB tests: the environment that puts a child program on the
// emulated bus.
#include <map>
#include <optional>
#include <string>

namespace usbtest {

// The environment entries a child needs to run on the emulated bus, for
// qvtest::ProcSpec::env; empty with a reason when the preload is missing.
std::map<std::string, std::optional<std::string>> bus_env(std::string* why);

}  // namespace usbtest
