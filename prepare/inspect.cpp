// PDF inspection with pdfinfo: page count lists and first-page orientation.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <sstream>
#include <string>

#include "common/command_runner.h"
#include "common/log.h"
#include "prepare/messages.h"
#include "common/numbers.h"
#include "common/pdfinfo.h"
#include "common/unique_fd.h"
#include "prepare/prepare.h"
#include "prepare/prepare_util.h"

bool page_list(const std::string& path, int first, std::string* list) {
    list->clear();
    long pages = qvprep::pdf_pages(path);
    if (pages < 0) return false;
    for (long k = first; k <= pages; k += 2) *list += std::to_string(k) + ",";
    qvlog::err(qvprep::text(qvprep::Msg::LeftGetPages) + *list);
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
        qvlog::err(qvprep::text(qvprep::Msg::PageSizeUnreadable) + child_status_text(out.status) +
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

namespace {

// True when the file names an encryption dictionary: a PDF that pdfinfo
// cannot open and that carries one needs its user password.
bool names_encryption(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return false;
    static const std::string kKey = "/Encrypt";
    std::string tail;  // the end of the previous block, for a key across blocks
    char buf[65536];
    for (;;) {
        ssize_t got = read(fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        std::string block = tail + std::string(buf, static_cast<size_t>(got));
        if (block.find(kKey) != std::string::npos) return true;
        tail = block.substr(block.size() > kKey.size() ? block.size() - kKey.size() : 0);
    }
}

const std::string kCheck = qvprep::text(qvprep::Msg::TagHnv);

// False only when Ghostscript's ink count finds no ink on any page of
// `pdf`: what it makes of a PDF it cannot repair is a blank page, and its
// exit status is 0 all the same. A count that cannot be taken is no
// verdict (true).
bool has_ink(const std::string& pdf) {
    const auto command = qvcmd::Command("gs")
                             .word("-q")
                             .word("-dSAFER")
                             .word("-dNOPAUSE")
                             .word("-dBATCH")
                             .word("-r36")
                             .word("-sDEVICE=inkcov")
                             .word("-o")
                             .word("-")
                             .quoted(pdf);
    const Captured out = qvcmd::capture_command(command);
    if (!child_succeeded(out.status)) {
        qvlog::err(kCheck + qvprep::text(qvprep::Msg::InkCountFailed) + child_status_text(out.status) +
                   qvprep::text(qvprep::Msg::InkCountTakenPrintable) +
                   command.text());
        return true;
    }
    // One line a page: " 0.00000  0.00000  0.00000  0.00169 CMYK OK".
    std::istringstream lines(out.text);
    bool counted = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        double c = 0, m = 0, y = 0, k = 0;
        std::string word;
        if (!(fields >> c >> m >> y >> k >> word) || word != "CMYK") continue;
        counted = true;
        if (c > 0 || m > 0 || y > 0 || k > 0) return true;
    }
    if (!counted) qvlog::err(kCheck + qvprep::text(qvprep::Msg::InkCountUnreadable) + command.text());
    return !counted;
}

}  // namespace

bool document_printable(std::string& path) {
    const auto command = qvcmd::Command("pdfinfo").quoted(path);
    const Captured out = qvcmd::capture_command(command);
    if (child_succeeded(out.status)) return true;
    const bool no_tool =
        out.status == -1 || (WIFEXITED(out.status) && (WEXITSTATUS(out.status) == 126 || WEXITSTATUS(out.status) == 127));
    if (no_tool) {
        qvlog::err(kCheck + qvprep::text(qvprep::Msg::PdfinfoUnavailable) + child_status_text(out.status) +
                   qvprep::text(qvprep::Msg::PdfinfoNotChecked) + command.text());
        return true;
    }
    // Ghostscript prints blank pages for a document it may not decrypt, so
    // its output cannot tell this case.
    if (names_encryption(path)) {
        qvlog::err(kCheck + qvprep::text(qvprep::Msg::NeedsPassword) + child_status_text(out.status) +
                   "): " + command.text());
        return false;
    }
    // PostScript, or a PDF whose cross-reference table is damaged: what
    // counts is whether Ghostscript makes printable pages of it. Its
    // rewrite is a PDF that every later stage (and pdfinfo) reads.
    const std::string rewritten = path + "_pdf";
    const auto convert = qvcmd::Command("gs")
                             .word("-dSAFER")
                             .word("-q")
                             .word("-sDEVICE=pdfwrite")
                             .word("-dAutoRotatePages=/None")
                             .word("-o")
                             .quoted(qvprep::output_name(rewritten))
                             .quoted(path);
    qvlog::err(kCheck + qvprep::text(qvprep::Msg::Rewriting) + convert.text());
    const ChildStatus status = qvcmd::run_command(convert);
    const long pages = child_succeeded(status) && qvprep::existing_files({rewritten}).size() == 1
                           ? qvprep::pdf_pages(rewritten)
                           : -1;
    if (pages < 1 || !has_ink(rewritten)) {
        qvlog::err(kCheck + qvprep::text(qvprep::Msg::NotPrintable) +
                   (pages < 1 ? child_status_text(status) : std::string(qvprep::text(qvprep::Msg::NoInk))) + "): " +
                   convert.text());
        return false;
    }
    path = rewritten;
    return true;
}

bool is_nolandscape(std::string path) {
    bool landscape = false;
    return read_landscape(path, &landscape) && landscape;
}
