#include "common/pdfinfo.h"

#include <cstdlib>
#include <sstream>

namespace qvpdf {
namespace {

// The start of the line `rule` picks among those starting with `head`, or
// npos.
size_t chosen_line(const std::string& output, const std::string& head, LineRule rule) {
    if (rule == LineRule::First) return output.compare(0, head.size(), head) == 0 ? 0 : std::string::npos;
    size_t at = std::string::npos;
    for (size_t pos = 0; pos < output.size();) {
        if (output.compare(pos, head.size(), head) == 0) at = pos;
        size_t nl = output.find('\n', pos);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return at;
}

// The next number at or after `pos`; `pos` is left on the character that
// ended it. False when there is none.
bool next_number(const std::string& text, size_t& pos, double& value) {
    size_t start = text.find_first_of("0123456789", pos);
    if (start == std::string::npos) return false;
    size_t end = text.find_first_not_of("0123456789.", start);
    if (end == std::string::npos) end = text.size();
    // strtod stops at a second point ("1.2.3" reads 1.2).
    value = strtod(text.substr(start, end - start).c_str(), nullptr);
    pos = end;
    return true;
}

}  // namespace

bool field_value(const std::string& output, const std::string& head, LineRule rule, std::string* value) {
    size_t at = chosen_line(output, head, rule);
    if (at == std::string::npos) return false;
    size_t end = output.find('\n', at);
    *value = output.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
    return true;
}

bool page_size(const std::string& output, LineRule rule, PageSize* size) {
    std::string text;
    if (!field_value(output, "Page size:", rule, &text)) return false;
    size_t pos = 0;
    PageSize found;
    if (!next_number(text, pos, found.width) || !next_number(text, pos, found.height)) return false;
    std::istringstream rest(text.substr(pos));
    std::string unit;
    rest >> unit >> found.name;
    *size = found;
    return true;
}

}  // namespace qvpdf
