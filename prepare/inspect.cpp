// PDF inspection with pdfinfo: page count lists and first-page orientation.
#include <cmath>
#include <string>

#include "common/command_runner.h"
#include "common/log.h"
#include "common/pdfinfo.h"
#include "prepare/prepare.h"
#include "prepare/prepare_util.h"

using qvprep::input_word;

bool page_list(const std::string& path, int first, std::string* list) {
    list->clear();
    long pages = qvprep::pdf_pages(path);
    if (pages < 0) return false;
    for (long k = first; k <= pages; k += 2) *list += std::to_string(k) + ",";
    qvlog::err("ALERT: alert  [HNV] 离开getpages函数 " + *list);
    return true;
}

std::string getpages(std::string path, int first) {
    std::string result;
    page_list(path, first, &result);
    return result;
}

bool read_landscape(const std::string& path, bool* landscape) {
    const std::string command = "pdfinfo " + input_word(path) + " | grep 'Page size:'";
    const Captured out = qvcmd::capture_command(command);
    qvpdf::PageSize size;
    if (!child_succeeded(out.status) || !qvpdf::page_size(out.text, qvpdf::LineRule::Last, &size)) {
        qvlog::err("ALERT: alert qvback [HNV] page size unreadable (" + child_status_text(out.status) +
                   "): " + command);
        return false;
    }
    // Only the integer parts count: a page a fraction of a point wider than
    // tall is square.
    *landscape = std::floor(size.width) >= std::floor(size.height);
    return true;
}

bool is_nolandscape(std::string path) {
    bool landscape = false;
    return read_landscape(path, &landscape) && landscape;
}
