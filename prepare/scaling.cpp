// Resolution classes, centred shrinking and poster enlargement, each a
// Ghostscript pdfwrite run over the whole document.
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "common/log.h"
#include "prepare/messages.h"
#include "common/numbers.h"
#include "prepare/prepare.h"
#include "prepare/prepare_util.h"

using qvprep::fixed6;
using qvprep::output_name;

namespace {

const std::string kLog = qvprep::text(qvprep::Msg::TagHnv);
// Every pdfwrite pass keeps each page's orientation: Ghostscript's default
// turns a portrait page whose text runs sideways (a wide table) into a
// landscape one. Shrink and tiles work on the page as it is shown: its crop
// box, where it has one, is the page (pdfinfo's page size is the same box),
// so the output page keeps the visible size and the tiles cut up only what
// is visible.
qvcmd::Command scale_command() {
    return qvcmd::Command("gs")
        .word("-dSAFER")
        .word("-q")
        .word("-sDEVICE=pdfwrite")
        .word("-dAutoRotatePages=/None")
        .word("-dUseCropBox")
        .shown_as("-dCompatibilityLevel=1.6", "-dCompatibilityLevel=\"1.6\"")
        .word("-dSubsetFonts=true")
        .word("-dEmbedAllFonts=true")
        .blank();
}

// More than this many tiles a side is no poster a user means to print
// (10 x 10 sheets per page); each tile is a Ghostscript run over the document.
constexpr long kMaxTilesPerSide = 10;

// The BeginPage procedure that scales and shifts every page, then the input.
// `clip`, when given, follows the shift: a rectangle in the page's own
// units outside which nothing is drawn.
void begin_page(qvcmd::Command& command, const std::string& sx, const std::string& sy, const std::string& tx,
                const std::string& ty, const std::string& in, const std::string& clip = "") {
    const std::string procedure = "<</BeginPage{" + sx + " " + sy + " " + "scale " + tx + " " + ty + " " +
                                  "translate" + (clip.empty() ? "" : " " + clip) + "}>> setpagedevice";
    command.word("-c").shown_as(procedure, "\"" + procedure + "\"").word("-f").quoted(in);
}

// A stage's one run: its log line is already out; false (after the cause)
// when the program failed or wrote nothing.
bool stage_output(ChildStatus status, const qvcmd::Command& command, const std::string& out) {
    if (!child_succeeded(status)) {
        qvlog::err(kLog + qvprep::text(qvprep::Msg::CommandFailed) + child_status_text(status) + "): " +
                   command.text());
        return false;
    }
    return qvprep::output_present(out, kLog);
}

// Consecutive pages laid out alike. A page the size of the sheet (within a
// point) keeps the sheet's whole-point size from the PPD, as it always
// has; any other page (landscape, another paper size, or a sheet size the
// PPD does not give) is laid out on its own size as shown, so a shrunk page
// sits in its middle and the tiles of a poster cover all of it.
struct Layout {
    long first = 0, last = 0;
    double width = 0, height = 0;
    bool sheet = false;
};

bool layouts(const std::string& path, long sheet_w, long sheet_l, const std::string& what,
             std::vector<Layout>* out, long* page_count) {
    const long pages = qvprep::pdf_pages(path);
    std::vector<qvprep::PageBox> boxes;
    if (pages < 1 || !qvprep::page_boxes(path, pages, &boxes)) {
        qvlog::err(kLog + what + qvprep::text(qvprep::Msg::PageSizesUnchanged) + path);
        return false;
    }
    out->clear();
    for (long p = 1; p <= pages; ++p) {
        const qvprep::PageBox& box = boxes[static_cast<size_t>(p - 1)];
        Layout l;
        l.first = l.last = p;
        l.sheet = std::fabs(box.shown_width() - sheet_w) <= 1.0 && std::fabs(box.shown_height() - sheet_l) <= 1.0;
        l.width = l.sheet ? sheet_w : box.shown_width();
        l.height = l.sheet ? sheet_l : box.shown_height();
        if (!out->empty() && out->back().sheet == l.sheet && out->back().width == l.width &&
            out->back().height == l.height) {
            out->back().last = p;
        } else {
            out->push_back(l);
        }
    }
    *page_count = pages;
    return true;
}

// The page bounds of one layout's run when the document has several.
void page_bounds(qvcmd::Command& command, const Layout& l) {
    command.word("-dFirstPage=" + std::to_string(l.first)).word("-dLastPage=" + std::to_string(l.last));
}

// A number in the stream's default format, a zero without its sign.
std::string plain(double value) {
    if (value == 0) return "0";
    std::ostringstream out;
    out << value;
    return out.str();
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
        const auto command = qvcmd::Command("gs")
                                 .word("-dSAFER")
                                 .word("-sDEVICE=pdfwrite")
                                 .word("-dAutoRotatePages=/None")
                                 .word(std::string("-dPDFSETTINGS=") + cls.settings)
                                 .word("-o")
                                 .quoted(output_name(out))
                                 .quoted(path);
        const ChildStatus status = qvcmd::run_command(command);
        qvlog::err(kLog + value + " ");
        if (!stage_output(status, command, out)) return false;
        path = out;
        return true;
    }
    return true;
}

bool scale(const JobSettings& settings, std::string& path) {
    qvlog::err(kLog + qvprep::text(qvprep::Msg::Scaling));
    const long w = settings.sheet_width;
    const long l = settings.sheet_length;
    const long sf = settings.scale.value_or(0);
    // A share of 0 or less would divide by zero or turn the page over.
    if (sf <= 0) {
        qvlog::err(kLog + qvprep::text(qvprep::Msg::ScaleInvalid) + std::to_string(sf));
        return true;
    }
    double off = (100.0 - sf) / 2.0;
    double k = 1.0 - (100.0 - sf) / 100.0;
    const std::string source = path;
    std::vector<Layout> runs;
    long pages = 0;
    if (!layouts(source, w, l, "shrink", &runs, &pages)) return false;
    if (!qvprep::within_run_limit(static_cast<long>(runs.size()) + (runs.size() > 1 ? 1 : 0), "shrinking"))
        return false;
    const std::string out = source + "1";
    std::vector<std::string> parts;
    for (const Layout& run : runs) {
        const double tx = off / 100.0 * run.width / k;
        const double ty = off / 100.0 * run.height / k;
        // One layout: one run over the whole document, as always. Several:
        // each run of pages alike is shrunk on its own, then joined.
        const bool whole = runs.size() == 1;
        const std::string file = whole ? out : source + "_s" + std::to_string(run.first);
        // What lies outside the visible area (a photo's cropped parts, a
        // bleed) would show in the margins the shrink opens up.
        const std::string clip = "0 0 " + fixed6(run.width) + " " + fixed6(run.height) + " rectclip";
        qvcmd::Command command = scale_command();
        if (!whole) page_bounds(command, run);
        command.word("-o").quoted(output_name(file));
        begin_page(command, fixed6(k), fixed6(k), fixed6(tx), fixed6(ty), source, clip);
        const ChildStatus status = qvcmd::run_command(command);
        qvlog::err(kLog + qvprep::text(qvprep::Msg::ScaleCall) + command.text());
        if (!stage_output(status, command, file)) return false;
        parts.push_back(file);
    }
    if (runs.size() > 1) {
        qvcmd::Command command = qvprep::join_command(out).word("-f").blank();
        if (!qvprep::join_inputs(parts, out + ".args", &command)) return false;
        qvlog::err(kLog + qvprep::text(qvprep::Msg::ScaleCall) + command.text());
        if (!qvprep::run_step(command, kLog) || !qvprep::output_present(out, kLog)) return false;
    }
    path = out;
    return true;
}

bool enlarge(const JobSettings& settings, std::string& path) {
    const long w = settings.sheet_width;
    const long l = settings.sheet_length;
    const long n = settings.scale.value_or(0) / 100;
    if (n < 1 || n > kMaxTilesPerSide) {
        qvlog::err(kLog + qvprep::text(qvprep::Msg::EnlargeInvalid) + std::to_string(n));
        return true;
    }
    // Without every page's size there is nothing to cut tiles from, and no
    // way to name the tiles the join needs: the document stays as it is.
    const std::string source = path;
    std::vector<Layout> runs;
    long pages = 0;
    if (!layouts(source, w, l, "poster", &runs, &pages)) return false;
    const long tiles = n * n;
    if (!qvprep::within_run_limit(tiles * static_cast<long>(runs.size()) + 1, "the poster")) return false;

    // Tile t of page p is named P + t + p. With ten or more tiles or pages
    // those names become ambiguous (tile 1 of page 11 and tile 11 of page 1),
    // so then a "_" separates the two numbers. With several layouts each
    // run of pages writes its own tiles, P + t + "_r" + its first page + "_"
    // + the page's place in the run.
    const bool whole = runs.size() == 1;
    const std::string sep = (tiles < 10 && pages < 10) ? "" : "_";
    auto tile_stem = [&](long t, const Layout& run) {
        return whole ? source + std::to_string(t) + sep
                     : source + std::to_string(t) + "_r" + std::to_string(run.first) + "_";
    };
    const std::string sn = std::to_string(n);
    for (const Layout& run : runs) {
        struct Offset {
            double x, y;
        };
        std::vector<Offset> grid;
        for (long r = 0; r < n; ++r) {
            for (long c = 0; c < n; ++c) {
                // On the sheet's own size the offsets stay whole points, as
                // they always were. (0.0 - x keeps a zero unsigned.)
                Offset o = run.sheet ? Offset{static_cast<double>(-((c * static_cast<long>(run.width)) / n)),
                                              static_cast<double>(-(((n - r - 1) * static_cast<long>(run.height)) / n))}
                                     : Offset{0.0 - c * run.width / n, 0.0 - (n - r - 1) * run.height / n};
                qvlog::err(kLog + ": " + std::to_string(r) + " " + std::to_string(c) + " " + plain(o.x) + "," +
                           plain(o.y));
                grid.push_back(o);
            }
        }
        for (long t = 1; t <= tiles; ++t) {
            const Offset& o = grid[t - 1];
            qvcmd::Command command = scale_command();
            if (!whole) page_bounds(command, run);
            command.word("-o").quoted(output_name(tile_stem(t, run), true));
            begin_page(command, sn, sn, fixed6(o.x), fixed6(o.y), source);
            const ChildStatus status = qvcmd::run_command(command);
            qvlog::err(kLog + qvprep::text(qvprep::Msg::ScaleCall) + command.text());
            if (!child_succeeded(status)) {
                qvlog::err(kLog + qvprep::text(qvprep::Msg::CommandFailed) + child_status_text(status) + "): " +
                           command.text());
                return false;
            }
        }
    }
    // Every page is followed by its tiles in tile order; the page count is
    // the document's own, and a tile that Ghostscript did not write is left
    // out rather than named.
    std::vector<std::string> wanted;
    size_t at = 0;
    for (long p = 1; p <= pages; ++p) {
        while (runs[at].last < p) ++at;
        const long place = whole ? p : p - runs[at].first + 1;
        for (long t = 1; t <= tiles; ++t) wanted.push_back(tile_stem(t, runs[at]) + std::to_string(place));
    }
    std::vector<std::string> present = qvprep::existing_files(wanted);
    qvlog::err(kLog + qvprep::text(qvprep::Msg::TileCount) + std::to_string(present.size()));
    if (present.empty()) {
        qvlog::err(kLog + qvprep::text(qvprep::Msg::NoTilesToJoin));
        return false;
    }
    // The tiles are finished pages: they are joined as they are.
    if (!qvprep::unite(present, source + "0", kLog)) return false;
    path = source + "0";
    return true;
}

int get_file_counts(std::string path) {
    qvlog::err(kLog + qvprep::text(qvprep::Msg::FullPath) + path);
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    qvlog::err(kLog + qvprep::text(qvprep::Msg::Folder) + folder);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return 0;
    int count = 0;
    while (const dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") ++count;
    }
    return count;
}
