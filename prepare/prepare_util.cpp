#include "prepare/prepare_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "common/command_runner.h"
#include "common/io.h"
#include "common/log.h"
#include "prepare/messages.h"
#include "common/numbers.h"
#include "common/pdfinfo.h"
#include "common/shell.h"
#include "common/unique_fd.h"

namespace qvprep {

std::string output_name(const std::string& path, bool page_placeholder) {
    std::string name;
    name.reserve(path.size() + 2);
    for (char c : path) {
        name += c;
        if (c == '%') name += '%';
    }
    if (page_placeholder) name += "%d";
    return name;
}

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return out;
}

namespace {
// pdfinfo reports what the document's page tree claims. Far more pages than
// any printable document holds is a damaged or hostile file, and believing
// it would build odd/even lists of gigabytes and run a Ghostscript cut per
// page for ever; such a count reads as unreadable.
constexpr long kMaxPages = 1000000;
}  // namespace

long pdf_pages(const std::string& path) {
    const auto command = qvcmd::Command("pdfinfo").quoted(path).keep_lines_with("Pages:");
    const Captured out = qvcmd::capture_command(command);
    if (!child_succeeded(out.status)) {
        qvlog::err(qvprep::text(qvprep::Msg::PageCountUnreadable) + child_status_text(out.status) +
                   "): " + command.text());
        return -1;
    }
    std::string line;
    if (!qvpdf::field_value(out.text, "Pages:", qvpdf::LineRule::Last, &line)) return -1;
    size_t digit = line.find_first_not_of(" \t");
    if (digit == std::string::npos || !isdigit(static_cast<unsigned char>(line[digit]))) return -1;
    const long pages = leading_int(line.substr(digit));
    return pages > kMaxPages ? -1 : pages;
}

bool run_step(const qvcmd::Command& command, const std::string& tag) {
    const ChildStatus status = qvcmd::run_command(command);
    if (child_succeeded(status)) return true;
    qvlog::err(tag + qvprep::text(qvprep::Msg::CommandFailed) + child_status_text(status) + "): " + command.text());
    return false;
}

namespace {
bool usable_file(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}
}  // namespace

bool output_present(const std::string& file, const std::string& tag) {
    if (usable_file(file)) return true;
    qvlog::err(tag + qvprep::text(qvprep::Msg::OutputMissing) + file);
    return false;
}

std::vector<std::string> existing_files(const std::vector<std::string>& files) {
    std::vector<std::string> found;
    for (const auto& f : files)
        if (usable_file(f)) found.push_back(f);
    return found;
}

std::string fixed6(double value) {
    char buf[64];
    snprintf(buf, sizeof buf, "%f", value);
    return buf;
}

qvcmd::Command join_command(const std::string& out) {
    return qvcmd::Command("gs")
        .word("-dSAFER")
        .word("-q")
        .word("-sDEVICE=pdfwrite")
        .word("-dAutoRotatePages=/None")
        .word("-o")
        .quoted(output_name(out));
}

bool within_run_limit(long runs, const std::string& what) {
    if (runs <= kMaxGhostscriptRuns) return true;
    qvlog::err(qvprep::text(qvprep::Msg::TagHnv) + what + qvprep::text(qvprep::Msg::RunsNeeded) + std::to_string(runs) +
               qvprep::text(qvprep::Msg::RunsMoreThan) + std::to_string(kMaxGhostscriptRuns) +
               qvprep::text(qvprep::Msg::RunsNotPrinted));
    return false;
}

namespace {

// Past this many bytes of file names a join reads them from a file.
constexpr size_t kMaxJoinWords = 32 * 1024;

// A name as Ghostscript reads it from an argument file: in double quotes,
// with '"' and '\\' escaped.
std::string argfile_word(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"\n";
}

// The tools may run under another account than ours: the file belongs to
// whoever owns the directory it lies in, as the job's other files do.
void own_like_directory(int fd, const std::string& file) {
    if (geteuid() != 0) return;
    size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 && fchown(fd, st.st_uid, st.st_gid) != 0)
        qvlog::err(qvprep::text(qvprep::Msg::CannotHandOver) + file);
}

}  // namespace

bool join_inputs(const std::vector<std::string>& files, const std::string& arg_file, qvcmd::Command* command) {
    size_t length = 0;
    for (const auto& f : files) length += 1 + shell_quote(f).size();
    if (length <= kMaxJoinWords) {
        for (const auto& f : files) command->quoted(f);
        return true;
    }
    std::string text;
    for (const auto& f : files) text += argfile_word(f);
    unlink(arg_file.c_str());
    UniqueFd fd(open(arg_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() || !write_all(fd.get(), text.data(), text.size())) {
        qvlog::err(qvprep::text(qvprep::Msg::CannotWriteFileList) + arg_file);
        return false;
    }
    own_like_directory(fd.get(), arg_file);
    command->quoted("@" + arg_file);
    return true;
}

namespace {

// Files per pdfunite run: far below the descriptors a process may hold,
// and a command line far below the kernel's limits.
constexpr size_t kUniteGroup = 200;

bool unite_once(const std::vector<std::string>& files, const std::string& out, const std::string& tag) {
    qvcmd::Command command("pdfunite");
    for (const auto& f : files) command.quoted(f);
    command.quoted(out);
    qvlog::err(tag + qvprep::text(qvprep::Msg::ScaleCall) + command.text());
    return run_step(command, tag) && output_present(out, tag);
}

}  // namespace

bool unite(const std::vector<std::string>& files, const std::string& out, const std::string& tag) {
    if (files.empty()) {
        qvlog::err(tag + qvprep::text(qvprep::Msg::NothingToJoin) + out);
        return false;
    }
    if (files.size() <= kUniteGroup) return unite_once(files, out, tag);
    std::vector<std::string> groups;
    for (size_t at = 0; at < files.size(); at += kUniteGroup) {
        const size_t end = std::min(files.size(), at + kUniteGroup);
        const std::string group = out + "_u" + std::to_string(groups.size() + 1);
        if (!unite_once(std::vector<std::string>(files.begin() + at, files.begin() + end), group, tag))
            return false;
        groups.push_back(group);
    }
    return unite(groups, out, tag);
}

namespace {

// "Page    3 size:  595.276 x 841.89 pts (A4)" or "Page    3 rot:   90":
// the page number, the field and the text after it.
bool page_line(const std::string& line, long* page, std::string* field, std::string* rest) {
    if (line.compare(0, 4, "Page") != 0 || line.size() < 6 || line[4] != ' ') return false;
    size_t digits = line.find_first_not_of(' ', 4);
    if (digits == std::string::npos || !isdigit(static_cast<unsigned char>(line[digits]))) return false;
    size_t end = line.find_first_not_of("0123456789", digits);
    if (end == std::string::npos || end - digits > 9 || line[end] != ' ') return false;
    *page = leading_int(line.substr(digits, end - digits));
    size_t colon = line.find(':', end);
    if (colon == std::string::npos) return false;
    *field = line.substr(end + 1, colon - end - 1);
    *rest = line.substr(colon + 1);
    return true;
}

bool parse_size(const std::string& text, PageBox* box) {
    const char* start = text.c_str();
    char* end = nullptr;
    double w = strtod(start, &end);
    if (end == start) return false;
    const char* x = strstr(end, " x ");
    if (x == nullptr) return false;
    const char* h_start = x + 3;
    double h = strtod(h_start, &end);
    if (end == h_start || !(w > 0) || !(h > 0) || w > 1e6 || h > 1e6) return false;
    box->width = w;
    box->height = h;
    return true;
}

}  // namespace

bool page_boxes(const std::string& path, long pages, std::vector<PageBox>* boxes) {
    boxes->assign(pages > 0 ? static_cast<size_t>(pages) : 0, PageBox{});
    long next = 1;  // the first page not yet read
    // Each answer carries at least one page; a bound on the questions keeps
    // a reader that sees only a short start of each answer from asking
    // pdfinfo about a huge document for ever.
    for (int asked = 0; next <= pages; ++asked) {
        if (asked == 200) {
            qvlog::err(qvprep::text(qvprep::Msg::PageSizesUnreadablePast) + std::to_string(next - 1));
            return false;
        }
        const auto command = qvcmd::Command("pdfinfo")
                                 .word("-f")
                                 .word(std::to_string(next))
                                 .word("-l")
                                 .word(std::to_string(pages))
                                 .quoted(path)
                                 .keep_lines_with("Page");
        const Captured out = qvcmd::capture_command(command);
        std::map<long, std::pair<bool, bool>> seen;  // page -> size read, rotation read
        std::map<long, PageBox> found;
        // Only whole lines count: a reader that keeps the start of a long
        // answer may cut the last one short ("rot: 9" of "rot: 90").
        std::istringstream lines(out.text.substr(0, out.text.rfind('\n') + 1));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Pages:", 0) == 0) {
                // Everything before pdfinfo's own count is metadata.
                seen.clear();
                found.clear();
                continue;
            }
            long page = 0;
            std::string field, rest;
            if (!page_line(line, &page, &field, &rest) || page < next || page > pages) continue;
            PageBox& box = found[page];
            if (field == "size") {
                seen[page].first = parse_size(rest, &box);
            } else if (field == "rot") {
                const long rot = leading_int(rest);
                box.rotate = static_cast<int>(((rot % 360) + 360) % 360 / 90 * 90);
                seen[page].second = true;
            }
        }
        // A reader that keeps only the start of a long answer may have cut
        // it anywhere: take the pages read whole, and ask again from there.
        const long first = next;
        while (next <= pages) {
            auto it = seen.find(next);
            if (it == seen.end() || !it->second.first || !it->second.second) break;
            (*boxes)[static_cast<size_t>(next - 1)] = found[next];
            ++next;
        }
        if (next == first) {
            qvlog::err(qvprep::text(qvprep::Msg::PageSizeUnreadable) + child_status_text(out.status) +
                       "): " + command.text());
            return false;
        }
    }
    return pages > 0;
}

}  // namespace qvprep
