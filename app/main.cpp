// qv-printer-app: the printers of the family as IPP Everywhere printers.
#include <pappl/pappl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "common/log.h"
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

// What discovery finds, for a command-line user who asked for the device
// lines alone.
std::vector<qvapp::FoundDevice> find_all() {
    std::vector<qvapp::FoundDevice> all;
    // The driver's trace lines of discovery go nowhere here.
    struct Discard : qvlog::Sink {
        void line(Stream, const std::string&) override {}
    } discard;
    qvlog::ScopedSink quiet(&discard);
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
int add_found(const std::string& base, const std::string& socket_path) {
    int failures = 0;
    for (const auto& device : find_all()) {
        const char* driver =
            qvapp::autoadd_callback(device.info.c_str(), device.uri.c_str(), device.device_id.c_str(), nullptr);
        if (!driver) continue;
        std::string name = device.info;
        for (char& c : name)
            if (c == ' ' || c == '/' || c == '\\' || c == '\'' || c == '"' || c == '?' || c == '#') c = '_';
        std::printf("%s -> %s (%s)\n", device.uri.c_str(), name.c_str(), driver);
        std::fflush(stdout);
        bool handled = false;
        if (qvapp::run_client_command(base, "add", {"-d", name, "-v", device.uri, "-m", driver}, socket_path,
                                      &handled) != 0)
            ++failures;
    }
    return failures ? 1 : 0;
}

// The program's name as PAPPL's command line uses it (the socket's name).
std::string base_name(const char* argv0) {
    const char* slash = std::strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

// The sub-command: the first argument that is not an option.
std::string subcommand_of(int argc, char* argv[], int* index) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') {
            *index = i;
            return argv[i];
        }
        // Options with a value: skip it.
        if (std::strlen(argv[i]) == 2 && std::strchr("adjmnouv", argv[i][1]) && i + 1 < argc) ++i;
    }
    *index = argc;
    return "";
}

}  // namespace

int main(int argc, char* argv[]) {
    // A printer that hangs up mid-frame must not end the whole server.
    signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::string(argv[1]) == "devices") return list_devices();
    int at = 0;
    const std::string sub = subcommand_of(argc, argv, &at);
    const std::string base = base_name(argv[0]);
    if (qvapp::needs_server(sub)) {
        // PAPPL's own client would start a private server when it finds
        // none, one that holds the caller's output open ($(...) never
        // returns) and that nobody asked for.
        std::string socket_path, message;
        if (!qvapp::find_server(base, &socket_path, &message)) {
            std::fprintf(stderr, "%s: %s\n", base.c_str(), message.c_str());
            return 1;
        }
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i)
            if (i != at) args.push_back(argv[i]);
        bool handled = false;
        const int status = qvapp::run_client_command(base, sub, args, socket_path, &handled);
        if (handled) return status;
        if (argc == 2 && sub == "autoadd") return add_found(base, socket_path);
    }
    // Other sub-commands (drivers) build a system only to list what it has:
    // that one must neither listen nor load the server's printers.
    if (sub == "server") qvapp::set_serving(true);
    qvapp::set_base_name(base);
    return run_mainloop(argc, argv);
}
