#include "page_count.h"

#include <cstdlib>

#include "common/command_runner.h"
#include "common/pdfinfo.h"
#include "common/shell.h"

namespace qvapp {

int pdf_page_count(const std::string& path) {
    const Captured out = qvcmd::capture_command("pdfinfo " + shell_quote(path) + " | grep Pages:");
    std::string value;
    if (!child_succeeded(out.status) || !qvpdf::field_value(out.text, "Pages:", qvpdf::LineRule::Last, &value))
        return -1;
    const char* digits = value.c_str();
    while (*digits == ' ' || *digits == '\t') ++digits;
    char* stop = nullptr;
    long pages = strtol(digits, &stop, 10);
    if (stop == digits || pages < 1 || pages > 1000000) return -1;
    return static_cast<int>(pages);
}

}  // namespace qvapp
