// qv-printer-app: the printers of the family as IPP Everywhere printers.
#include <pappl/pappl.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devices.h"
#include "drivers.h"
#include "server.h"

#ifndef QV_VERSION
#define QV_VERSION "0"
#endif

namespace {

int run_mainloop(int argc, char* argv[]) {
    int num_drivers = 0;
    pappl_pr_driver_t* drivers = qvapp::driver_table(&num_drivers);
    return papplMainloop(argc, argv, QV_VERSION, "qv-printer-app " QV_VERSION, num_drivers, drivers,
                         qvapp::autoadd_callback, qvapp::driver_callback, nullptr, nullptr, qvapp::system_callback,
                         nullptr, nullptr);
}

std::vector<qvapp::FoundDevice> find_all() {
    std::vector<qvapp::FoundDevice> all;
    for (const auto* brand = qvbrand::begin(); brand != qvbrand::end(); ++brand)
        for (auto& device : qvapp::found_devices(qvjob::discover(brand->brand), brand->brand)) all.push_back(device);
    return all;
}

// "devices": the printers the backend's listing finds, and only those (no
// other kind of device can take these drivers). PAPPL's own listing would
// also browse DNS-SD, which aborts the program when no Avahi daemon runs.
int list_devices() {
    for (const auto& device : find_all())
        std::printf("%s \"%s\" \"%s\"\n", device.uri.c_str(), device.info.c_str(), device.device_id.c_str());
    return 0;
}

// "autoadd": adds each printer found, named after its model, with its
// brand's driver, through the running server like "add" does.
int add_found(char* program) {
    int failures = 0;
    for (const auto& device : find_all()) {
        const char* driver =
            qvapp::autoadd_callback(device.info.c_str(), device.uri.c_str(), device.device_id.c_str(), nullptr);
        if (!driver) continue;
        std::string name = device.info;
        for (char& c : name)
            if (c == ' ' || c == '/' || c == '\\' || c == '\'' || c == '"' || c == '?' || c == '#') c = '_';
        std::vector<std::string> args = {program, "add", "-d", name, "-v", device.uri, "-m", driver};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::printf("%s -> %s (%s)\n", device.uri.c_str(), name.c_str(), driver);
        if (run_mainloop(static_cast<int>(args.size()), argv.data()) != 0) ++failures;
    }
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // A printer that hangs up mid-frame must not end the whole server.
    signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::string(argv[1]) == "devices") return list_devices();
    if (argc == 2 && std::string(argv[1]) == "autoadd") return add_found(argv[0]);
    // Other sub-commands (drivers) build a system only to list what it has:
    // that one must neither listen nor load the server's printers.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "server") qvapp::set_serving(true);
    return run_mainloop(argc, argv);
}
