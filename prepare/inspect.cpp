// PDF inspection with pdfinfo: page count lists and first-page orientation.
#include <string>

#include "command_runner.h"
#include "log.h"
#include "numbers.h"
#include "prepare.h"
#include "prepare_util.h"

using qvprep::capture_command;
using qvprep::input_word;

std::string getpages(std::string path, int first) {
    std::string result;
    long pages = qvprep::pdf_pages(path);
    if (pages < 0) return result;
    for (long k = first; k <= pages; k += 2) result += std::to_string(k) + ",";
    qvlog::err("ALERT: alert  [HNV] 离开getpages函数 " + result);
    return result;
}

namespace {

// The integer part of the next number ("595.276") at or after `pos`; `pos`
// is left on the character that ended it. False when there is none.
bool next_number(const std::string& text, size_t& pos, long& value) {
    size_t start = text.find_first_of("0123456789", pos);
    if (start == std::string::npos) return false;
    size_t end = text.find_first_not_of("0123456789.", start);
    if (end == std::string::npos) end = text.size();
    value = leading_int(text.substr(start, end - start));
    pos = end;
    return true;
}

}  // namespace

bool is_nolandscape(std::string path) {
    std::string out = capture_command("pdfinfo " + input_word(path) + " | grep 'Page size:'");
    std::string text;
    if (!qvprep::pdfinfo_line(out, "Page size:", &text)) return false;
    size_t pos = 0;
    long width = 0, height = 0;
    if (!next_number(text, pos, width) || !next_number(text, pos, height)) return false;
    return width >= height;
}
