// pdfinfo's output as the preparation and the ticket read it: the input is
// what the tool printed, handed to getpages (odd and even), is_nolandscape
// and the ticket's paper probe. Nothing runs; the page lists must be made of
// plain numbers and the ticket must stay valid JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "command_runner.h"
#include "fuzz_support.h"
#include "prepare.h"

using qvfuzz::require;

namespace {
std::string g_output;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The paper probe runs through the same runner as the preparation.
    qvprep::set_command_runner([](const std::string&) { return 0; },
                               [](const std::string&) { return g_output.substr(0, 1023); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_output.assign(reinterpret_cast<const char*>(data), size);
    const std::string path = "/tmp/qvfuzz-none/doc";
    for (int first : {1, 2}) {
        std::string list = getpages(path, first);
        require(list.find_first_not_of("0123456789,") == std::string::npos, "page list with other text", list);
        require(list.empty() || list.back() == ',', "page list without its closing comma", list);
    }
    is_nolandscape(path);

    qvfuzz::MemoryClient client;
    OptionMap options{{"print_copies", "1"}, {"pagesize", "Letter"}, {"inputslot", "Auto"}};
    std::string ticket;
    client.get_print_json_args(options, ticket, path);
    require(qvfuzz::is_json_object(ticket), "job ticket is not a JSON object", ticket);
    std::string paper;
    require(qvfuzz::json_string(ticket, "PaperSize", paper), "ticket without its paper size", ticket);
    return 0;
}
