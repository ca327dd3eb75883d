// Resolution classes, centred shrinking and poster enlargement, each a
// Ghostscript pdfwrite run over the whole document.
#include <dirent.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "common/log.h"
#include "common/numbers.h"
#include "prepare/prepare.h"
#include "prepare/prepare_util.h"

using qvprep::fixed6;
using qvprep::input_word;
using qvprep::output_word;

namespace {

const std::string kLog = "ALERT: alert qvback [HNV] ";
const std::string kScalePrefix =
    "gs -q -sDEVICE=pdfwrite -dCompatibilityLevel=\"1.6\" -dSubsetFonts=true -dEmbedAllFonts=true ";

// More than this many tiles a side is no poster a user means to print
// (10 x 10 sheets per page); each tile is a Ghostscript run over the document.
constexpr long kMaxTilesPerSide = 10;

// The BeginPage procedure that scales and shifts every page, then the input.
std::string begin_page(const std::string& sx, const std::string& sy, const std::string& tx,
                       const std::string& ty, const std::string& in) {
    return "-c \"<</BeginPage{" + sx + " " + sy + " " + "scale " + tx + " " + ty + " " +
           "translate}>> setpagedevice\" -f " + input_word(in);
}

// A page dimension in points; absurd values are held to a range in which
// the offset arithmetic cannot overflow.
long dimension(const std::string& text) {
    return std::clamp(leading_int(text), -1000000L, 1000000L);
}

// A stage's one run: its log line is already out; false (after the cause)
// when the program failed or wrote nothing.
bool stage_output(ChildStatus status, const std::string& command, const std::string& out) {
    if (!child_succeeded(status)) {
        qvlog::err(kLog + "command failed (" + child_status_text(status) + "): " + command);
        return false;
    }
    return qvprep::output_present(out, kLog);
}

}  // namespace

bool Resolution(std::string value, std::string& path) {
    static const struct {
        const char* value;
        const char* settings;
    } kClasses[] = {{"600dpi", "/printer"}, {"300dpi", "/prepress"}, {"150dpi", "/ebook"}, {"72dpi", "/screen"}};
    for (const auto& cls : kClasses) {
        if (value != cls.value) continue;
        const std::string out = path + "1";
        std::string command = std::string("gs -sDEVICE=pdfwrite -dPDFSETTINGS=") + cls.settings + " -o " +
                              output_word(out) + " " + input_word(path);
        const ChildStatus status = qvcmd::run_command(command);
        qvlog::err(kLog + value + " ");
        if (!stage_output(status, command, out)) return false;
        path = out;
        return true;
    }
    return true;
}

bool scale(OptionMap options, std::string& path) {
    qvlog::err(kLog + "处理缩放 ");
    long w = dimension(options["pagesize.width"]);
    long l = dimension(options["pagesize.length"]);
    long sf = leading_int(options["qvsf"]);
    // A share of 0 or less would divide by zero or turn the page over.
    if (sf <= 0) {
        qvlog::err(kLog + "缩放比例无效，文件不变 sf: " + std::to_string(sf));
        return true;
    }
    double off = (100.0 - sf) / 2.0;
    double k = 1.0 - (100.0 - sf) / 100.0;
    double tx = off / 100.0 * w / k;
    double ty = off / 100.0 * l / k;
    const std::string out = path + "1";
    std::string command = kScalePrefix + " -o " + output_word(out) + " " +
                          begin_page(fixed6(k), fixed6(k), fixed6(tx), fixed6(ty), path);
    const ChildStatus status = qvcmd::run_command(command);
    qvlog::err(kLog + "sfcall: " + command);
    if (!stage_output(status, command, out)) return false;
    path = out;
    return true;
}

bool enlarge(OptionMap options, std::string& path) {
    long w = dimension(options["pagesize.width"]);
    long l = dimension(options["pagesize.length"]);
    long n = leading_int(options["qvsf"]) / 100;
    if (n < 1 || n > kMaxTilesPerSide) {
        qvlog::err(kLog + "放大倍数无效，文件不变 n: " + std::to_string(n));
        return true;
    }
    struct Offset {
        long x, y;
    };
    std::vector<Offset> grid;
    for (long r = 0; r < n; ++r) {
        for (long c = 0; c < n; ++c) {
            Offset o{-((c * w) / n), -(((n - r - 1) * l) / n)};
            qvlog::err(kLog + ": " + std::to_string(r) + " " + std::to_string(c) + " " + std::to_string(o.x) +
                       "," + std::to_string(o.y));
            grid.push_back(o);
        }
    }
    // Tile t of page p is named P + t + p. With ten or more tiles or pages
    // those names become ambiguous (tile 1 of page 11 and tile 11 of page 1),
    // so then a "_" separates the two numbers.
    const std::string source = path;
    const long pages = qvprep::pdf_pages(source);
    const long tiles = n * n;
    const std::string sep = (tiles < 10 && pages >= 0 && pages < 10) ? "" : "_";
    const std::string sn = std::to_string(n);
    for (long t = 1; t <= tiles; ++t) {
        const Offset& o = grid[t - 1];
        std::string command = kScalePrefix + " -o " + output_word(source + std::to_string(t) + sep, true) + " " +
                              begin_page(sn, sn, fixed6(o.x), fixed6(o.y), source);
        const ChildStatus status = qvcmd::run_command(command);
        qvlog::err(kLog + "sfcall: " + command);
        if (!child_succeeded(status)) {
            qvlog::err(kLog + "command failed (" + child_status_text(status) + "): " + command);
            return false;
        }
    }
    // Every page is followed by its tiles in tile order; the page count is
    // the document's own, and a tile that Ghostscript did not write is left
    // out rather than named.
    std::vector<std::string> wanted;
    for (long p = 1; p <= pages; ++p)
        for (long t = 1; t <= tiles; ++t) wanted.push_back(source + std::to_string(t) + sep + std::to_string(p));
    std::vector<std::string> present = qvprep::existing_files(wanted);
    qvlog::err(kLog + "file_counts: " + std::to_string(present.size()));
    std::string command = "gs -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + output_word(source + "0") + " ";
    for (const auto& f : present) command += input_word(f) + " ";
    if (present.empty()) {
        qvlog::err(kLog + "没有可合并的分块文件 ");
        return false;
    }
    qvlog::err(kLog + "sfcall: " + command);
    if (!qvprep::run_step(command, kLog) || !qvprep::output_present(source + "0", kLog)) return false;
    path = source + "0";
    return true;
}

int get_file_counts(std::string path) {
    qvlog::err(kLog + "file_full_path: " + path);
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    qvlog::err(kLog + "file_fold: " + folder);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return 0;
    int count = 0;
    while (const dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") ++count;
    }
    return count;
}
