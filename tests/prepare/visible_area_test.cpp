// Shrink, poster and image mode on pages whose crop box hides part of the
// media box: real Ghostscript does the work, poppler's pdftoppm (which
// shows a page as a viewer does: its crop box, turned by its /Rotate) looks
// at the result. Each test page is black outside its visible area, white
// inside, with four small black squares inside; whatever the stage makes,
// the dark spots of its pages must be exactly those squares, where they
// belong, and nothing of the black outside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "fixtures.h"
#include "output.h"
#include "prepare/prepare.h"
#include "prepare_test_util.h"
#include "process.h"

namespace {

using preptest::give_to_tools;
using preptest::sh_out;

// A box in points, from the page's top-left corner as it is shown.
struct Box {
    double x0, y0, x1, y1;
    double cx() const { return (x0 + x1) / 2; }
    double cy() const { return (y0 + y1) / 2; }
};

struct Shown {
    double width = 0, height = 0;  // points
    std::vector<Box> spots;        // dark areas, in the order first met
};

constexpr int kDpi = 36;  // one pixel is two points
constexpr double kPt = 72.0 / kDpi;

// Page `page` of `pdf` as pdftoppm shows it, in grey, and its dark areas
// (4-connected pixels darker than mid-grey).
Shown show(const std::string& pdf, int page, const std::string& dir) {
    const std::string stem = dir + "/shown";
    sh_out("pdftoppm -cropbox -gray -r " + std::to_string(kDpi) + " -f " + std::to_string(page) + " -l " +
           std::to_string(page) + " -singlefile '" + pdf + "' '" + stem + "'");
    const std::string pgm = qvtest::read_file(stem + ".pgm");
    unlink((stem + ".pgm").c_str());
    Shown out;
    std::istringstream head(pgm);
    std::string magic;
    int w = 0, h = 0, max = 0;
    head >> magic >> w >> h >> max;
    if (magic != "P5" || w <= 0 || h <= 0 || max != 255) return out;
    const size_t start = static_cast<size_t>(head.tellg()) + 1;
    if (pgm.size() < start + static_cast<size_t>(w) * h) return out;
    out.width = w * kPt;
    out.height = h * kPt;
    std::vector<char> seen(static_cast<size_t>(w) * h, 0);
    auto dark = [&](int x, int y) { return static_cast<unsigned char>(pgm[start + y * w + x]) < 128; };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (seen[y * w + x] || !dark(x, y)) continue;
            Box b{double(x), double(y), double(x), double(y)};
            std::vector<std::pair<int, int>> todo{{x, y}};
            seen[y * w + x] = 1;
            while (!todo.empty()) {
                auto [px, py] = todo.back();
                todo.pop_back();
                b.x0 = std::min(b.x0, double(px));
                b.y0 = std::min(b.y0, double(py));
                b.x1 = std::max(b.x1, double(px + 1));
                b.y1 = std::max(b.y1, double(py + 1));
                const int nx[] = {px - 1, px + 1, px, px};
                const int ny[] = {py, py, py - 1, py + 1};
                for (int k = 0; k < 4; ++k) {
                    if (nx[k] < 0 || ny[k] < 0 || nx[k] >= w || ny[k] >= h) continue;
                    if (seen[ny[k] * w + nx[k]] || !dark(nx[k], ny[k])) continue;
                    seen[ny[k] * w + nx[k]] = 1;
                    todo.push_back({nx[k], ny[k]});
                }
            }
            out.spots.push_back({b.x0 * kPt, b.y0 * kPt, b.x1 * kPt, b.y1 * kPt});
        }
    }
    return out;
}

// A page `mw` x `mh` with the crop box (cx, cy, cw, ch): black outside it
// (from 6 points off), white inside, a 16-point square near each corner of
// the visible area.
// With `turned` the page also holds invisible text running sideways, for
// which Ghostscript gives the page a /Rotate of 90.
std::string crop_page(int mw, int mh, int cx, int cy, int cw, int ch, bool turned) {
    std::ostringstream ps;
    ps << "<< /PageSize [" << mw << " " << mh << "] >> setpagedevice ";
    ps << "[/CropBox [" << cx << " " << cy << " " << cx + cw << " " << cy + ch << "] /PAGE pdfmark ";
    // The white runs 6 points past the visible area: an edge of the black
    // that coincides with the edge of the page would leave a sliver when
    // rendered at this coarse resolution, whatever the page holds.
    ps << "0 setgray 0 0 " << mw << " " << mh << " rectfill 1 setgray " << cx - 6 << " " << cy - 6 << " " << cw + 12
       << " " << ch + 12 << " rectfill ";
    if (turned)
        ps << "/Helvetica findfont 20 scalefont setfont gsave " << cx + cw / 2 << " " << cy + 20
           << " translate 90 rotate 0 1 8 { 0 exch 22 mul moveto (A wide table row running sideways) show } for "
              "grestore ";
    ps << "0 setgray ";
    for (double fx : {0.1, 0.8})
        for (double fy : {0.15, 0.7})
            ps << cx + static_cast<int>(fx * cw) << " " << cy + static_cast<int>(fy * ch) << " 16 16 rectfill ";
    ps << "showpage ";
    return ps.str();
}

class VisibleArea : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = qvtest::make_temp_dir("visible") + "/42";
        ASSERT_EQ(0, system(("mkdir -p '" + dir_ + "'").c_str()));
        ASSERT_NO_FATAL_FAILURE(give_to_tools(dir_));
        spool_ = dir_ + "/42";
    }
    std::string prepare(OptionMap options) {
        std::string path = spool_;
        qvtest::OutputCapture cap;
        result_ = prepare_document(read_job_settings(options), path);
        log_ = cap.err();
        return path;
    }
    std::string dir_, spool_, log_;
    PrepareResult result_;
};

struct Doc {
    const char* name;
    std::string ps;
    int pages;
    double width, height;  // the visible area as shown
};

const Doc kDocs[] = {
    // An A3 poster whose crop box is the whole page: the shrink keeps A3.
    {"crop box equal to the media box", crop_page(842, 1191, 0, 0, 842, 1191, false), 1, 842, 1191},
    {"crop box inside a larger media box", crop_page(800, 600, 100, 80, 500, 400, false), 1, 500, 400},
    {"crop box on a page turned by its /Rotate", crop_page(595, 842, 50, 100, 495, 642, true), 1, 642, 495},
    {"two pages with a crop box each",
     crop_page(800, 600, 100, 80, 500, 400, false) + crop_page(800, 600, 100, 80, 500, 400, false), 2, 500, 400},
};

const OptionMap kA4{{"pagesize.width", "595.000000"}, {"pagesize.length", "842.000000"}};

OptionMap with(OptionMap options, const OptionMap& more) {
    for (const auto& [k, v] : more) options[k] = v;
    return options;
}

// The spots of `got` are those of `want`, in any order, within `tol` points.
void expect_spots(const std::vector<Box>& want, const std::vector<Box>& got, double tol, const std::string& where) {
    ASSERT_EQ(want.size(), got.size()) << where;
    for (const Box& w : want) {
        bool found = false;
        for (const Box& g : got) {
            if (std::fabs(w.cx() - g.cx()) <= tol && std::fabs(w.cy() - g.cy()) <= tol &&
                std::fabs((w.x1 - w.x0) - (g.x1 - g.x0)) <= tol && std::fabs((w.y1 - w.y0) - (g.y1 - g.y0)) <= tol)
                found = true;
        }
        EXPECT_TRUE(found) << where << ": no spot at " << w.cx() << "," << w.cy();
    }
}

// Sets up the spool file from `doc`; the page as a viewer shows it, and a
// check that the test document is what it should be.
std::vector<Shown> original(const Doc& doc, const std::string& spool, const std::string& dir) {
    qvtest::write_file(spool + ".ps", doc.ps);
    sh_out("gs -q -dSAFER -sDEVICE=pdfwrite -o '" + spool + "' '" + spool + ".ps'");
    std::vector<Shown> pages;
    for (int p = 1; p <= doc.pages; ++p) pages.push_back(show(spool, p, dir));
    return pages;
}

TEST_F(VisibleArea, ShrinkKeepsTheVisibleSizeAndShowsOnlyTheVisibleArea) {
    for (const Doc& doc : kDocs) {
        SCOPED_TRACE(doc.name);
        const auto before = original(doc, spool_, dir_);
        ASSERT_EQ(4u, before.at(0).spots.size()) << "the test page shows its four squares only";
        ASSERT_NEAR(doc.width, before[0].width, kPt);
        const std::string out = prepare(with(kA4, {{"qvsf", "50"}}));
        ASSERT_TRUE(result_.ok()) << log_;
        ASSERT_EQ(spool_ + "1", out);
        ASSERT_EQ(doc.pages, qvtest::pdf_page_count(out));
        for (int p = 1; p <= doc.pages; ++p) {
            const Shown after = show(out, p, dir_);
            const Shown& b = before[p - 1];
            EXPECT_NEAR(b.width, after.width, 1.5 * kPt);
            EXPECT_NEAR(b.height, after.height, 1.5 * kPt);
            // Half size, in the middle of the same page; the margins are
            // white, not the black around the visible area.
            std::vector<Box> want;
            for (const Box& s : b.spots)
                want.push_back({s.x0 / 2 + b.width / 4, s.y0 / 2 + b.height / 4, s.x1 / 2 + b.width / 4,
                                s.y1 / 2 + b.height / 4});
            expect_spots(want, after.spots, 2 * kPt, "page " + std::to_string(p));
        }
    }
}

TEST_F(VisibleArea, PosterTilesCoverTheVisibleAreaOnce) {
    for (const Doc& doc : kDocs) {
        SCOPED_TRACE(doc.name);
        const auto before = original(doc, spool_, dir_);
        const std::string out = prepare(with(kA4, {{"qvsf", "200"}}));
        ASSERT_TRUE(result_.ok()) << log_;
        ASSERT_EQ(spool_ + "0", out);
        ASSERT_EQ(doc.pages * 4, qvtest::pdf_page_count(out));
        for (int p = 1; p <= doc.pages; ++p) {
            const Shown& b = before[p - 1];
            for (int t = 0; t < 4; ++t) {
                const int row = t / 2, col = t % 2;
                const Shown tile = show(out, (p - 1) * 4 + t + 1, dir_);
                EXPECT_NEAR(b.width, tile.width, 1.5 * kPt);
                EXPECT_NEAR(b.height, tile.height, 1.5 * kPt);
                // The squares of this quarter of the visible area, twice as big.
                std::vector<Box> want;
                const double ox = col * b.width / 2, oy = row * b.height / 2;
                for (const Box& s : b.spots) {
                    if (s.cx() < ox || s.cx() >= ox + b.width / 2 || s.cy() < oy || s.cy() >= oy + b.height / 2)
                        continue;
                    want.push_back({2 * (s.x0 - ox), 2 * (s.y0 - oy), 2 * (s.x1 - ox), 2 * (s.y1 - oy)});
                }
                ASSERT_EQ(1u, want.size()) << "one square in each quarter";
                expect_spots(want, tile.spots, 4 * kPt,
                             "page " + std::to_string(p) + " tile " + std::to_string(t + 1));
            }
        }
    }
}

TEST_F(VisibleArea, ImageModeRendersTheVisibleArea) {
    for (const Doc& doc : kDocs) {
        SCOPED_TRACE(doc.name);
        const auto before = original(doc, spool_, dir_);
        const std::string out = prepare({{"topicture", "yes"}, {"colormodel", "Gray"}});
        ASSERT_TRUE(result_.ok()) << log_;
        ASSERT_EQ(spool_ + "_1", out);
        ASSERT_EQ(doc.pages, qvtest::pdf_page_count(out));
        for (int p = 1; p <= doc.pages; ++p) {
            const Shown after = show(out, p, dir_);
            const Shown& b = before[p - 1];
            EXPECT_NEAR(b.width, after.width, 1.5 * kPt);
            EXPECT_NEAR(b.height, after.height, 1.5 * kPt);
            expect_spots(b.spots, after.spots, 2 * kPt, "page " + std::to_string(p));
        }
    }
}

}  // namespace
