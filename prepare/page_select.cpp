// Page selection: cut the listed pages out of the document with Ghostscript
// and join them, in list order or last page first.
#include <algorithm>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "common/log.h"
#include "prepare/messages.h"
#include "common/numbers.h"
#include "prepare/prepare.h"
#include "prepare/prepare_util.h"

using qvprep::output_name;

namespace {

const std::string kLog = qvprep::text(qvprep::Msg::TagPageRanges);
const std::string kEnter = kLog + qvprep::text(qvprep::Msg::TagPageRangesEnter);

// The page count, asked of pdfinfo once and only when an item needs it.
class PageCount {
public:
    explicit PageCount(std::string path) : path_(std::move(path)) {}
    long get() {
        if (!asked_) {
            pages_ = qvprep::pdf_pages(path_);
            asked_ = true;
        }
        return pages_;
    }

private:
    std::string path_;
    bool asked_ = false;
    long pages_ = -1;
};

// One list item that passed the checks: its text (blanks around the numbers
// removed) and its pages.
struct Item {
    std::string text;
    long first = 0;
    long last = 0;
};

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// A page number: decimal digits only, 1 or more. Nine digits at most keeps
// every page arithmetic far from overflow.
bool page_number(const std::string& s, long& value) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    value = leading_int(s);
    return value >= 1;
}

// Only a page number or a range of page numbers ever reaches a command
// line; anything else is reported and left out. An open end ("3-", "-2")
// means the document's first or last page.
bool parse_item(const std::string& raw, PageCount& count, Item& item) {
    std::string text = trim(raw);
    size_t dash = text.find('-');
    std::string a = dash == std::string::npos ? text : trim(text.substr(0, dash));
    std::string b = dash == std::string::npos ? text : trim(text.substr(dash + 1));
    bool open_first = dash != std::string::npos && a.empty();
    bool open_last = dash != std::string::npos && b.empty();
    if ((!open_first && !page_number(a, item.first)) || (!open_last && !page_number(b, item.last))) {
        qvlog::err(kLog + qvprep::text(qvprep::Msg::PageInvalidIgnored) + qvprep::printable(raw));
        return false;
    }
    item.text = dash == std::string::npos ? a : a + "-" + b;
    if (open_first) item.first = 1;
    long pages = count.get();
    if (open_last) {
        if (pages < 0) {
            qvlog::err(kLog + qvprep::text(qvprep::Msg::PageCountUnknownIgnored) + item.text);
            return false;
        }
        item.last = pages;
    }
    // Ghostscript writes a blank sheet for a page outside the document or
    // for a range that runs backwards.
    if (pages >= 0 && item.first > pages) {
        qvlog::err(kLog + qvprep::text(qvprep::Msg::PageBeyondDocument) + item.text);
        return false;
    }
    if (item.first > item.last) {
        qvlog::err(kLog + qvprep::text(qvprep::Msg::PageRangeEmpty) + item.text);
        return false;
    }
    return true;
}

// The list's items: split at commas; a trailing comma ends the list, an
// empty item between two commas is an item like any other.
std::vector<std::string> split_items(const std::string& list) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos || comma + 1 >= list.size()) break;
        start = comma + 1;
    }
    return items;
}

qvcmd::Command cut_command(long first, long last, const std::string& out, const std::string& in) {
    return qvcmd::Command("gs")
        .word("-dSAFER")
        .blank()
        .word("-dFirstPage=" + std::to_string(first))
        .word("-dLastPage=" + std::to_string(last))
        .word("-sDEVICE=pdfwrite")
        .word("-dAutoRotatePages=/None")
        .word("-o")
        .quoted(output_name(out))
        .word("-f")
        .quoted(in);
}

// Joins the cut files, in the order given, into path + "1", which becomes
// the working path. A cut that produced nothing is left out of the join.
bool join(const std::vector<std::string>& files, std::string& path) {
    std::string out = path + "1";
    std::vector<std::string> present = qvprep::existing_files(files);
    if (present.empty()) {
        qvlog::err(kLog + qvprep::text(qvprep::Msg::NoPagesToJoin));
        qvlog::err(kEnter + qvprep::text(qvprep::Msg::FileName) + path);
        return false;
    }
    qvcmd::Command command = qvprep::join_command(out).word("-f").blank();
    if (!qvprep::join_inputs(present, out + ".args", &command)) return false;
    qvlog::err(kEnter + qvprep::text(qvprep::Msg::PageCall) + command.text());
    qvlog::err(kEnter + qvprep::text(qvprep::Msg::FileName) + out);
    if (!qvprep::run_step(command, kLog) || !qvprep::output_present(out, kLog)) return false;
    path = out;
    return true;
}

// One cut of the source; false (after the cause) when it failed.
bool cut(long first, long last, const std::string& file, const std::string& source, bool log_command) {
    const qvcmd::Command command = cut_command(first, last, file, source);
    if (log_command) qvlog::err(kEnter + qvprep::text(qvprep::Msg::PageCall) + command.text());
    return qvprep::run_step(command, kLog);
}

// A selection of which no page exists prints nothing: the job ends as
// cancelled rather than printing the whole document as if it had been asked.
void no_page_selected(const std::string& ranges) {
    qvlog::err(kLog + qvprep::text(qvprep::Msg::SelectionEmpty) +
               qvprep::printable(ranges.substr(0, 200)));
}

// Logs the entry line and returns the items of the list that can be cut.
std::vector<Item> usable_items(const std::string& ranges, const std::string& path, PageCount& count) {
    qvlog::err(kEnter + qvprep::text(qvprep::Msg::FileName) + path);
    std::vector<Item> items;
    for (const auto& raw : split_items(ranges)) {
        Item item;
        if (parse_item(raw, count, item)) items.push_back(item);
    }
    if (items.empty()) no_page_selected(ranges);
    return items;
}

}  // namespace

bool set_page_ranges(std::string ranges, std::string& path) {
    const std::string source = path;
    PageCount count(source);
    std::vector<Item> items = usable_items(ranges, source, count);
    if (items.empty()) return false;
    const long runs = static_cast<long>(items.size()) + (items.size() > 1 ? 1 : 0);
    if (!qvprep::within_run_limit(runs, "the page selection")) return false;
    std::vector<std::string> files;
    for (const auto& item : items) {
        std::string file = source + "_" + item.text;
        files.push_back(file);
        if (!cut(item.first, item.last, file, source, true)) return false;
    }
    if (files.size() == 1) {
        qvlog::err(kEnter + qvprep::text(qvprep::Msg::FileName) + files.front());
        if (!qvprep::output_present(files.front(), kLog)) return false;
        path = files.front();
        return true;
    }
    return join(files, path);
}

bool set_page_ranges_reverse(std::string ranges, std::string& path) {
    const std::string source = path;
    PageCount count(source);
    std::vector<Item> items = usable_items(ranges, source, count);
    if (items.empty()) return false;
    // One cut per selected page and the join, counted before any runs.
    long runs = 1;
    for (const auto& item : items) {
        if (item.first == item.last && item.text.find('-') == std::string::npos)
            ++runs;
        else if (count.get() >= 0)
            runs += std::min(item.last, count.get()) - item.first + 1;
    }
    if (!qvprep::within_run_limit(runs, "the page selection")) return false;
    std::vector<std::string> files;
    for (const auto& item : items) {
        if (item.first == item.last && item.text.find('-') == std::string::npos) {
            std::string file = source + "_" + item.text;
            if (!cut(item.first, item.first, file, source, false)) return false;
            files.push_back(file);
            continue;
        }
        // Without the page count a range has no known end, and one run per
        // number up to its last could mean a billion Ghostscript runs.
        if (count.get() < 0) {
            qvlog::err(kLog + qvprep::text(qvprep::Msg::PageCountUnknownIgnored) + item.text);
            continue;
        }
        // One run per page: pages past the end of the document are not cut,
        // so a range like 1-99999 costs no more than the document has.
        long last = std::min(item.last, count.get());
        for (long i = item.first; i <= last; ++i) {
            std::string file = source + "_" + std::to_string(i);
            if (!cut(i, i, file, source, false)) return false;
            files.push_back(file);
        }
    }
    if (files.empty()) {
        // Every item was a range of unknown end.
        no_page_selected(ranges);
        return false;
    }
    std::reverse(files.begin(), files.end());
    return join(files, path);
}
