#pragma once
// A printer's defaults and descriptive attributes as the command line sets
// them ("add -o" and "modify -o"): the same choices the web page offers.
// PAPPL 1.3.1's own Set-Printer-Attributes cannot set several of them (it
// refuses sides-default and most media defaults and silently drops the
// location and organization), so the command line sends them in an
// operation of this application, which the server applies through the
// printer's driver defaults.
#include <pappl/pappl.h>

#include <string>
#include <utility>
#include <vector>

namespace qvapp {

// The application's own IPP operation: set printer defaults.
constexpr int kOpSetPrinterDefaults = 0x4081;

// The IPP attribute ("media-default", "printer-location", ...) for a
// command-line option name ("media", "media-default", "printer-location",
// ...); "" for a name that is not a printer setting.
std::string setting_attribute(const std::string& option_name);

// The option names the command line takes, for messages.
const char* setting_names();

// The server's side: PAPPL's operation callback. Handles
// kOpSetPrinterDefaults, leaves every other operation to PAPPL.
bool operation_callback(pappl_client_t* client, void* data);

// Applies settings (attribute name, value text) to a printer; false with the
// first refusal in *error, nothing changed.
bool apply_printer_settings(pappl_printer_t* printer, const std::vector<std::pair<std::string, std::string>>& settings,
                            std::string* error);

}  // namespace qvapp
