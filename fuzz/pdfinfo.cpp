// pdfinfo's output as the preparation and the ticket read it: the input is
// what the tool printed, handed to the common reader under both line rules,
// to getpages (odd and even), is_nolandscape and the ticket's paper probe.
// Nothing runs; the reader must give sound values, the page lists must be
// made of plain numbers and the ticket must stay valid JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/command_runner.h"
#include "common/pdfinfo.h"
#include "fuzz_support.h"
#include "prepare/prepare.h"

using qvfuzz::require;

namespace {
std::string g_output;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The paper probe runs through the same runner as the preparation,
    // which hands back the tool's whole output.
    qvcmd::set_command_runner([](const qvcmd::Command&) { return 0; },
                              [](const qvcmd::Command&) { return Captured(g_output); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_output.assign(reinterpret_cast<const char*>(data), size);
    for (auto rule : {qvpdf::LineRule::First, qvpdf::LineRule::Last}) {
        std::string value;
        if (qvpdf::field_value(g_output, "Page size:", rule, &value))
            require(value.find('\n') == std::string::npos, "field value runs past its line", value);
        qvpdf::PageSize size;
        if (qvpdf::page_size(g_output, rule, &size)) {
            // Numbers are read from digits only: never negative, never NaN.
            require(size.width >= 0 && size.height >= 0, "negative page size", g_output);
            require(size.name.find_first_of(" \t\n") == std::string::npos, "size name with blanks", size.name);
        } else if (rule == qvpdf::LineRule::First) {
            require(!qvpdf::page_size(g_output.substr(0, g_output.find('\n')), rule, &size),
                    "first line read differently alone", g_output);
        }
    }

    const std::string path = "/tmp/qvfuzz-none/doc";
    for (int first : {1, 2}) {
        std::string list = getpages(path, first);
        require(list.find_first_not_of("0123456789,") == std::string::npos, "page list with other text", list);
        require(list.empty() || list.back() == ',', "page list without its closing comma", list);
    }
    is_nolandscape(path);

    qvfuzz::MemoryClient client;
    const JobSettings settings =
        read_job_settings(OptionMap{{"print_copies", "1"}, {"pagesize", "Letter"}, {"inputslot", "Auto"}});
    std::string ticket;
    client.get_print_json_args(settings, ticket, path);
    require(qvfuzz::is_json_object(ticket), "job ticket is not a JSON object", ticket);
    std::string paper;
    require(qvfuzz::json_string(ticket, "PaperSize", paper), "ticket without its paper size", ticket);
    return 0;
}
