// Page selection, both orders: the input holds a flags byte (bit 0: last
// page first), then pdfinfo's output for the document up to a zero byte,
// then the page list. The command runner is replaced: cuts are recorded,
// nothing runs. Every cut must name pages as plain numbers within the
// document, and no command may carry text the shell acts on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "fuzz_support.h"
#include "common/numbers.h"
#include "prepare/prepare.h"
#include "prepare/prepare_util.h"

using qvfuzz::require;

namespace {

std::string g_pdfinfo;
std::vector<std::string> g_runs;

long number_after(const std::string& command, const std::string& key) {
    size_t at = command.find(key);
    require(at != std::string::npos, "cut without its page bound", command);
    size_t start = at + key.size();
    size_t end = command.find(' ', start);
    std::string digits = command.substr(start, end - start);
    require(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos,
            "page bound is not a plain number", command);
    return leading_int(digits);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qvcmd::set_command_runner(
        [](const qvcmd::Command& c) {
            g_runs.push_back(c.text());
            return 0;
        },
        [](const qvcmd::Command& c) {
            require(qvfuzz::shell_hazard(c.text()).empty(), "probe command with shell text", c.text());
            return g_pdfinfo.substr(0, 1023);
        });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool reverse = data[0] & 1;
    std::vector<std::string> parts = qvfuzz::split_input(data + 1, size - 1, 2);
    g_pdfinfo = parts[0];
    g_runs.clear();
    const std::string source = "/tmp/qvfuzz-none/doc";
    // Last page first costs one cut per page of the document by design; a
    // long document is slow, not wrong.
    if (reverse && qvprep::pdf_pages(source) > 20000) return 0;
    std::string path = source;
    const bool ok = reverse ? set_page_ranges_reverse(parts[1], path) : set_page_ranges(parts[1], path);

    for (const auto& c : g_runs) {
        require(qvfuzz::shell_hazard(c).empty(), "command line with text the shell acts on", c);
        if (c.find("-dFirstPage=") == std::string::npos) continue;
        long first = number_after(c, "-dFirstPage=");
        long last = number_after(c, "-dLastPage=");
        require(first >= 1 && first <= last, "cut of an empty or backward range", c);
    }
    // Nothing runs here, so no cut writes its file: the working path must
    // never move onto one, and a stage that cut reports the missing output.
    require(path == source, "working path moved onto a file nobody wrote", path);
    require(!ok || g_runs.empty(), "cut without output reported as success", parts[1]);
    // A failure without a cut is a selection that names no page of the
    // document (the job is cancelled, nothing is sent), a page count that
    // cannot be read, or the refusal of a list that needs more Ghostscript
    // runs than allowed.
    return 0;
}
