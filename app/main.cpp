// qv-printer-app: the printers of the family as IPP Everywhere printers.
#include <pappl/pappl.h>
#include <signal.h>

#include <string>

#include "drivers.h"
#include "server.h"

#ifndef QV_VERSION
#define QV_VERSION "0"
#endif

int main(int argc, char* argv[]) {
    // A printer that hangs up mid-frame must not end the whole server.
    signal(SIGPIPE, SIG_IGN);
    // Other sub-commands (drivers) build a system only to list what it has:
    // that one must neither listen nor load the server's printers.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "server") qvapp::set_serving(true);
    int num_drivers = 0;
    pappl_pr_driver_t* drivers = qvapp::driver_table(&num_drivers);
    return papplMainloop(argc, argv, QV_VERSION, "qv-printer-app " QV_VERSION, num_drivers, drivers,
                         qvapp::autoadd_callback, qvapp::driver_callback, nullptr, nullptr, qvapp::system_callback,
                         nullptr, nullptr);
}
