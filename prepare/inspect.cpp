// PDF inspection with pdfinfo: page count lists and first-page orientation.
#include <sys/wait.h>

#include <cmath>
#include <string>

#include "common/command_runner.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/pdfinfo.h"
#include "prepare/prepare.h"
#include "prepare/prepare_util.h"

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
    const auto command = qvcmd::Command("pdfinfo").quoted(path).keep_lines_with("Page size:");
    const Captured out = qvcmd::capture_command(command);
    qvpdf::PageSize size;
    if (!child_succeeded(out.status) || !qvpdf::page_size(out.text, qvpdf::LineRule::Last, &size)) {
        qvlog::err("ALERT: alert qvback [HNV] page size unreadable (" + child_status_text(out.status) +
                   "): " + command.text());
        return false;
    }
    // A page turned a quarter by its /Rotate is shown (and printed) the
    // other way round.
    const Captured rot = qvcmd::capture_command(qvcmd::Command("pdfinfo").quoted(path).keep_lines_with("Page rot:"));
    std::string turn;
    long degrees = 0;
    if (child_succeeded(rot.status) && qvpdf::field_value(rot.text, "Page rot:", qvpdf::LineRule::Last, &turn))
        degrees = ((leading_int(turn) % 360) + 360) % 360;
    const bool turned = degrees == 90 || degrees == 270;
    const double width = turned ? size.height : size.width;
    const double height = turned ? size.width : size.height;
    // Only the integer parts count: a page a fraction of a point wider than
    // tall is square.
    *landscape = std::floor(width) >= std::floor(height);
    return true;
}

bool document_readable(const std::string& path) {
    const auto command = qvcmd::Command("pdfinfo").quoted(path);
    const Captured out = qvcmd::capture_command(command);
    if (child_succeeded(out.status)) return true;
    const bool no_tool =
        out.status == -1 || (WIFEXITED(out.status) && (WEXITSTATUS(out.status) == 126 || WEXITSTATUS(out.status) == 127));
    if (no_tool) {
        qvlog::err("ALERT: alert qvback [HNV] pdfinfo unavailable (" + child_status_text(out.status) +
                   "), document not checked: " + command.text());
        return true;
    }
    qvlog::err("ALERT: alert qvback [HNV] the document cannot be read: it needs a password or it is damaged (" +
               child_status_text(out.status) + "): " + command.text());
    return false;
}

bool is_nolandscape(std::string path) {
    bool landscape = false;
    return read_landscape(path, &landscape) && landscape;
}
