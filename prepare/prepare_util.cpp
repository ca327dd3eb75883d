#include "prepare/prepare_util.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "common/command_runner.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/pdfinfo.h"
#include "common/shell.h"

namespace qvprep {

std::string input_word(const std::string& path) { return shell_quote(path); }

std::string output_word(const std::string& path, bool page_placeholder) {
    std::string name;
    name.reserve(path.size() + 2);
    for (char c : path) {
        name += c;
        if (c == '%') name += '%';
    }
    if (page_placeholder) name += "%d";
    return shell_quote(name);
}

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return out;
}

namespace {
// pdfinfo reports what the document's page tree claims. Far more pages than
// any printable document holds is a damaged or hostile file, and believing
// it would build odd/even lists of gigabytes and run a Ghostscript cut per
// page for ever; such a count reads as unreadable.
constexpr long kMaxPages = 1000000;
}  // namespace

long pdf_pages(const std::string& path) {
    const std::string command = "pdfinfo " + input_word(path) + " | grep Pages:";
    const Captured out = qvcmd::capture_command(command);
    if (!child_succeeded(out.status)) {
        qvlog::err("ALERT: alert qvback [HNV] page count unreadable (" + child_status_text(out.status) +
                   "): " + command);
        return -1;
    }
    std::string line;
    if (!qvpdf::field_value(out.text, "Pages:", qvpdf::LineRule::Last, &line)) return -1;
    size_t digit = line.find_first_not_of(" \t");
    if (digit == std::string::npos || !isdigit(static_cast<unsigned char>(line[digit]))) return -1;
    const long pages = leading_int(line.substr(digit));
    return pages > kMaxPages ? -1 : pages;
}

bool run_step(const std::string& command, const std::string& tag) {
    const ChildStatus status = qvcmd::run_command(command);
    if (child_succeeded(status)) return true;
    qvlog::err(tag + "command failed (" + child_status_text(status) + "): " + command);
    return false;
}

namespace {
bool usable_file(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}
}  // namespace

bool output_present(const std::string& file, const std::string& tag) {
    if (usable_file(file)) return true;
    qvlog::err(tag + "output missing: " + file);
    return false;
}

std::vector<std::string> existing_files(const std::vector<std::string>& files) {
    std::vector<std::string> found;
    for (const auto& f : files)
        if (usable_file(f)) found.push_back(f);
    return found;
}

std::string fixed6(double value) {
    char buf[64];
    snprintf(buf, sizeof buf, "%f", value);
    return buf;
}

}  // namespace qvprep
