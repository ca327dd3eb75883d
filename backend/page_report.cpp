#include "backend/page_report.h"

#include "common/log.h"
#include "backend/messages.h"
#include "common/numbers.h"
#include "common/tiff_pages.h"
#include "prepare/prepare_util.h"

namespace {

bool plain_number(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Far beyond any real copy count (the scheduler's own limit is 9999): a
// larger one would only make the sums below overflow.
constexpr long kMaxCopies = 1000000;

}  // namespace

PrintedPages printed_pages(const JobSettings& settings, long pages) {
    PrintedPages printed;
    if (pages < 0) return printed;
    printed.known = true;
    // The ticket's rule: the printer puts several pages on a side only when
    // both the count and the order are given.
    const std::string& nup = settings.number_up;
    const std::string& layout = settings.number_up_layout;
    long per_side = 1;
    if (!layout.empty() && plain_number(nup)) per_side = leading_int(nup);
    if (per_side < 1) per_side = 1;
    printed.sides = pages / per_side + (pages % per_side ? 1 : 0);
    // As the ticket sends it: a count that is no number prints once.
    const long copies = leading_int(settings.copies);
    printed.copies = copies < 1 ? 1 : copies > kMaxCopies ? kMaxCopies : copies;
    return printed;
}

PrintedPages count_printed_pages(const JobSettings& settings, const std::string& path) {
    const long pages = settings.tiff ? qvtiff::page_count(path) : qvprep::pdf_pages(path);
    if (pages < 0) qvlog::err(qvback::text(qvback::Msg::PageCountUnknown) + path);
    return printed_pages(settings, pages);
}

void report_printed_pages(const PrintedPages& printed) {
    if (!printed.known) return;
    const std::string copies = " " + std::to_string(printed.copies);
    for (long side = 1; side <= printed.sides; ++side)
        qvlog::err(qvback::text(qvback::Msg::PageLine) + std::to_string(side) + copies);
}
