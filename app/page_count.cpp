#include "page_count.h"

#include <cstdlib>

#include "common/shell.h"
#include "prepare/command_runner.h"

namespace qvapp {

int pdf_page_count(const std::string& path) {
    const std::string out =
        qvprep::capture_command("pdfinfo " + shell_quote(path) + " 2>/dev/null | grep '^Pages:'");
    if (out.rfind("Pages:", 0) != 0) return -1;
    const char* digits = out.c_str() + 6;
    char* stop = nullptr;
    long pages = strtol(digits, &stop, 10);
    if (stop == digits || pages < 1 || pages > 1000000) return -1;
    return static_cast<int>(pages);
}

}  // namespace qvapp
