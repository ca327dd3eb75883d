#include "prepare_util.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "command_runner.h"
#include "numbers.h"
#include "shell.h"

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

bool pdfinfo_line(const std::string& output, const std::string& head, std::string* line) {
    // grep also passes metadata lines that merely mention the field name (a
    // title, say); pdfinfo prints its own fields after all of those, so the
    // last line that starts with the name is the real one.
    size_t at = std::string::npos;
    for (size_t pos = 0; pos < output.size();) {
        if (output.compare(pos, head.size(), head) == 0) at = pos;
        size_t nl = output.find('\n', pos);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    if (at == std::string::npos) return false;
    size_t end = output.find('\n', at);
    *line = output.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
    return true;
}

namespace {
// pdfinfo reports what the document's page tree claims. Far more pages than
// any printable document holds is a damaged or hostile file, and believing
// it would build odd/even lists of gigabytes and run a Ghostscript cut per
// page for ever; such a count reads as unreadable.
constexpr long kMaxPages = 1000000;
}  // namespace

long pdf_pages(const std::string& path) {
    std::string line;
    if (!pdfinfo_line(capture_command("pdfinfo " + input_word(path) + " | grep Pages:"), "Pages:", &line))
        return -1;
    size_t digit = line.find_first_not_of(" \t");
    if (digit == std::string::npos || !isdigit(static_cast<unsigned char>(line[digit]))) return -1;
    const long pages = leading_int(line.substr(digit));
    return pages > kMaxPages ? -1 : pages;
}

std::vector<std::string> existing_files(const std::vector<std::string>& files) {
    std::vector<std::string> found;
    for (const auto& f : files) {
        struct stat st {};
        if (stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) found.push_back(f);
    }
    return found;
}

std::string fixed6(double value) {
    char buf[64];
    snprintf(buf, sizeof buf, "%f", value);
    return buf;
}

}  // namespace qvprep
