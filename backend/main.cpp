// qvback: the CUPS backend. Without arguments it lists printers; with the
// standard backend arguments it prints one job.
#include <cups/backend.h>

#include <csignal>
#include <string>

#include "backend/job.h"
#include "backend/listing.h"
#include "common/log.h"
#include "backend/messages.h"

// The brand word of the discovery probe and of the listing; the name is
// kept as existing code knows it.
std::string sendBuf;

int main(int argc, char* argv[]) {
    signal(SIGPIPE, SIG_IGN);
    qvlog::err(std::string(argv[0] ? argv[0] : "") + qvback::text(qvback::Msg::Version));
    sendBuf = "Quorvanta";
    if (argv[0] && std::string(argv[0]).find("jnback") != std::string::npos) sendBuf = "JN";

    if (argc == 1) return run_listing(sendBuf);
    if (argc < 6 || argc > 7) {
        qvlog::err(qvback::text(qvback::Msg::ArgumentCount) + std::to_string(argc));
        return CUPS_BACKEND_FAILED;
    }
    return run_job(argc, argv);
}
