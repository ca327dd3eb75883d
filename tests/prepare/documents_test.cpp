// The preparation stages on real documents with real Ghostscript and
// pdfinfo: results are checked by what the pages hold, not by command text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/command_runner.h"
#include "fixtures.h"
#include "output.h"
#include "prepare/prepare.h"
#include "prepare_test_util.h"
#include "process.h"

namespace {

using preptest::give_to_tools;
using preptest::sh_out;

// A document whose every page k carries four marks, one in each quarter:
// "TLk", "TRk", "BLk", "BRk", so that a poster tile shows which part of
// which page it holds. The top marks sit just above the middle and the
// right ones near the right edge: a tile laid out on the wrong size misses
// them.
bool make_quarter_pdf(const std::string& path, int pages, int width = 595, int height = 842) {
    std::ostringstream ps;
    const int left = width / 10, right = width * 8 / 10, top = height * 6 / 10, bottom = height / 10;
    for (int k = 1; k <= pages; ++k) {
        ps << "<< /PageSize [" << width << " " << height << "] >> setpagedevice "
           << "/Helvetica findfont 24 scalefont setfont " << left << " " << top << " moveto (TL" << k << ") show "
           << right << " " << top << " moveto (TR" << k << ") show " << left << " " << bottom << " moveto (BL" << k
           << ") show " << right << " " << bottom << " moveto (BR" << k << ") show showpage ";
    }
    qvtest::write_file(path + ".ps", ps.str());
    sh_out("gs -q -dSAFER -sDEVICE=pdfwrite -o '" + path + "' '" + path + ".ps'");
    return qvtest::pdf_page_count(path) == pages;
}

// The words of every page, from pdftotext (pages end with a form feed).
std::vector<std::vector<std::string>> page_words(const std::string& pdf) {
    std::string text = sh_out("pdftotext '" + pdf + "' -");
    std::vector<std::vector<std::string>> pages;
    std::istringstream in(text);
    std::string page;
    while (std::getline(in, page, '\f')) {
        std::istringstream words(page);
        std::vector<std::string> list;
        for (std::string w; words >> w;) list.push_back(w);
        pages.push_back(list);
    }
    if (!pages.empty() && pages.back().empty()) pages.pop_back();
    return pages;
}

std::string page_size(const std::string& pdf) {
    std::string out = sh_out("pdfinfo '" + pdf + "' | grep 'Page size:'");
    size_t b = out.find_first_of("0123456789");
    size_t e = out.find(" pts");
    return b == std::string::npos || e == std::string::npos ? out : out.substr(b, e - b);
}

// Every page's size and /Rotate as pdfinfo reports them: "595 x 842 rot 0".
std::vector<std::string> page_geometry(const std::string& pdf) {
    const int pages = qvtest::pdf_page_count(pdf);
    std::istringstream in(sh_out("pdfinfo -f 1 -l " + std::to_string(pages) + " '" + pdf + "'"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Page ", 0) != 0) continue;
        size_t colon = line.find(':');
        std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
        if (line.find(" size:") != std::string::npos) {
            out.push_back(value.substr(0, value.find(" pts")));
        } else if (line.find(" rot:") != std::string::npos && !out.empty()) {
            out.back() += " rot " + value;
        }
    }
    return out;
}

class PrepareDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = qvtest::make_temp_dir("docs") + "/42";
        ASSERT_EQ(0, system(("mkdir -p '" + dir_ + "'").c_str()));
        ASSERT_NO_FATAL_FAILURE(give_to_tools(dir_));
        spool_ = dir_ + "/42";
    }
    // Runs the pipeline with its log captured, from `start` (the spool
    // file by default); returns the new working path.
    std::string prepare(OptionMap options, const std::string& start = "") {
        std::string path = start.empty() ? spool_ : start;
        qvtest::OutputCapture cap;
        result_ = prepare_document(read_job_settings(options), path);
        log_ = cap.err();
        return path;
    }
    std::string dir_, spool_, log_;
    PrepareResult result_;
};

TEST_F(PrepareDocuments, ReverseOrderReversesEveryPage) {
    ASSERT_TRUE(qvtest::make_pdf(spool_, 7));
    std::string out = prepare({{"page-ranges", "1-3,7"}, {"outputorder", "reverse"}});
    EXPECT_EQ(spool_ + "1", out);
    EXPECT_EQ((std::vector<int>{7, 3, 2, 1}), qvtest::page_marks(out));
}

TEST_F(PrepareDocuments, DocumentOrderSelections) {
    ASSERT_TRUE(qvtest::make_pdf(spool_, 5));
    struct Row {
        OptionMap options;
        std::string suffix;
        std::vector<int> marks;
    } rows[] = {
        {{{"page-set", "even"}}, "1", {2, 4}},
        {{{"page-ranges", "2-4"}}, "_2-4", {2, 3, 4}},
        {{{"page-ranges", "4,1,9"}}, "1", {4, 1}},
    };
    for (const auto& row : rows) {
        std::string out = prepare(row.options);
        EXPECT_EQ(spool_ + row.suffix, out);
        EXPECT_EQ(row.marks, qvtest::page_marks(out)) << row.suffix;
    }
}

TEST_F(PrepareDocuments, PictureConversionLeavesOnlyImages) {
    ASSERT_TRUE(qvtest::make_pdf(spool_, 1));
    struct Row {
        const char* model;
        const char* colour;
    } rows[] = {{"Gray", "gray"}, {"RGB", "rgb"}};
    for (const auto& row : rows) {
        std::string out = prepare({{"topicture", "yes"}, {"colormodel", row.model}});
        ASSERT_EQ(spool_ + "_1", out);
        EXPECT_EQ(1, qvtest::pdf_page_count(out));
        // pdffonts prints a two-line header and one line per font.
        EXPECT_EQ(2u, qvtest::split_lines(sh_out("pdffonts '" + out + "'")).size()) << row.model;
        std::vector<std::string> images = qvtest::split_lines(sh_out("pdfimages -list '" + out + "'"));
        ASSERT_EQ(3u, images.size()) << row.model;
        std::istringstream fields(images[2]);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        ASSERT_GE(f.size(), 6u);
        EXPECT_EQ(row.colour, f[5]) << images[2];
        EXPECT_TRUE(qvtest::page_marks(out).empty());
    }
    // The original's text is still there, so the check above means something.
    EXPECT_EQ(std::vector<int>{1}, qvtest::page_marks(spool_));
}

// Word boxes (xMin, yMin) of the first word of page 1, from pdftotext -bbox.
std::pair<double, double> first_word_corner(const std::string& pdf) {
    std::string html = sh_out("pdftotext -bbox -f 1 -l 1 '" + pdf + "' -");
    size_t at = html.find("<word xMin=\"");
    if (at == std::string::npos) return {-1, -1};
    double x = atof(html.c_str() + at + 12);
    size_t y_at = html.find("yMin=\"", at);
    double y = atof(html.c_str() + y_at + 6);
    return {x, y};
}

TEST_F(PrepareDocuments, ShrinkKeepsTheSheetAndCentresThePage) {
    ASSERT_TRUE(qvtest::make_pdf(spool_, 2));
    auto before = first_word_corner(spool_);
    std::string out = prepare({{"qvsf", "50"}, {"pagesize.width", "595.000000"}, {"pagesize.length", "842.000000"}});
    EXPECT_EQ(spool_ + "1", out);
    EXPECT_EQ(2, qvtest::pdf_page_count(out));
    EXPECT_EQ("595 x 842", page_size(out));
    EXPECT_EQ((std::vector<int>{1, 2}), qvtest::page_marks(out));
    // Half size, shifted by a quarter of the sheet: a point at (x, y) moves
    // to (x / 2 + 148.75, y / 2 + 210.5) measured from either edge.
    auto after = first_word_corner(out);
    EXPECT_NEAR(before.first / 2 + 148.75, after.first, 1.5);
    EXPECT_NEAR(before.second / 2 + 210.5, after.second, 1.5);
}

// Every page becomes n x n tiles, top-left first, row by row, page after
// page, each tile the size of its page and holding exactly its own mark.
void expect_tiles(const std::string& pdf, int pages, const std::string& size = "595 x 842") {
    static const char* kCorner[] = {"TL", "TR", "BL", "BR"};
    auto words = page_words(pdf);
    ASSERT_EQ(static_cast<size_t>(pages * 4), words.size());
    for (int p = 1; p <= pages; ++p) {
        for (int t = 1; t <= 4; ++t) {
            const auto& w = words[(p - 1) * 4 + t - 1];
            EXPECT_EQ(std::vector<std::string>{kCorner[t - 1] + std::to_string(p)}, w)
                << "page " << p << " tile " << t;
        }
    }
    for (const auto& tile : page_geometry(pdf)) EXPECT_EQ(size + " rot 0", tile);
}

TEST_F(PrepareDocuments, EnlargeMakesFourTilesPerPage) {
    ASSERT_TRUE(make_quarter_pdf(spool_, 3));
    std::string out = prepare({{"qvsf", "200"}, {"pagesize.width", "595.000000"}, {"pagesize.length", "842.000000"}});
    EXPECT_EQ(spool_ + "0", out);
    expect_tiles(out, 3);
    // Few tiles and pages: the tiles keep their plain names.
    EXPECT_TRUE(qvtest::file_exists(spool_ + "43"));
    EXPECT_NE(std::string::npos, log_.find("ALERT: alert qvback [HNV] : 0 1 -297,-421\n")) << log_;
}

TEST_F(PrepareDocuments, EnlargeWithTenPagesOrMoreKeepsTilesApart) {
    ASSERT_TRUE(make_quarter_pdf(spool_, 11));
    // Earlier stages' files in the directory do not change the page count.
    for (int i = 0; i < 9; ++i) qvtest::write_file(spool_ + "_left" + std::to_string(i), "x");
    std::string out = prepare({{"qvsf", "200"}, {"pagesize.width", "595"}, {"pagesize.length", "842"}});
    EXPECT_EQ(spool_ + "0", out);
    expect_tiles(out, 11);
    EXPECT_TRUE(qvtest::file_exists(spool_ + "1_11"));
}

TEST_F(PrepareDocuments, MissingToolsAreReportedAndNothingHalfDoneIsKept) {
    ASSERT_TRUE(qvtest::make_pdf(spool_, 3));
    std::string empty = qvtest::make_temp_dir("nopath");
    std::string saved = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", empty.c_str(), 1);
    std::string a = prepare({{"topicture", "yes"}, {"page-set", "even"}, {"duplex", "None"},
                             {"qvsf", "50"}, {"pagesize.width", "595"}, {"pagesize.length", "842"}});
    const PrepareResult first = result_;
    const std::string first_log = log_;
    std::string b = prepare({{"page-ranges", "1,2"}, {"qvsf", "300"}});
    setenv("PATH", saved.c_str(), 1);
    // Each failure is reported (no shell: the tool was not started, and the runner says why), and the working
    // path never moves onto a file nobody wrote. The image conversion and
    // the landscape detection may fail and the job go on; a selection that
    // could not be made stops the pipeline before the scaling.
    EXPECT_EQ(spool_, a);
    EXPECT_EQ(PrepareStage::Picture, first.failed);
    EXPECT_EQ(PrepareStage::PageSelection, first.stopped);
    EXPECT_NE(std::string::npos,
              first_log.find("ALERT: alert qvback [topicture]  command failed (not started): gs "))
        << first_log;
    EXPECT_NE(std::string::npos, first_log.find("ALERT: alert qvback [HNV] pdfinfo unavailable (not started)"))
        << first_log;
    EXPECT_NE(std::string::npos, first_log.find("ALERT: alert qvback [HNV] page size unreadable")) << first_log;
    EXPECT_NE(std::string::npos, first_log.find("ALERT: alert qvback [HNV] page count unreadable")) << first_log;
    EXPECT_EQ(std::string::npos, first_log.find("sfcall")) << first_log;
    EXPECT_EQ(spool_, b);
    EXPECT_EQ(PrepareStage::PageSelection, result_.stopped);
    EXPECT_NE(std::string::npos, log_.find("ALERT: alert  [set_page_ranges]] command failed (not started): gs "))
        << log_;
    EXPECT_EQ(std::string::npos, log_.find("sfcall")) << log_;
}

// A poster needs every page's size: without pdfinfo no tile is cut, the
// document stays as it is and the stage says so.
TEST_F(PrepareDocuments, PosterWithoutPdfinfoLeavesTheDocument) {
    ASSERT_TRUE(make_quarter_pdf(spool_, 2));
    const std::string bin = qvtest::make_temp_dir("gsonly");
    const std::string gs = sh_out("command -v gs");
    ASSERT_FALSE(gs.empty());
    ASSERT_EQ(0, symlink(gs.substr(0, gs.find('\n')).c_str(), (bin + "/gs").c_str()));
    std::string saved = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", bin.c_str(), 1);
    std::string out = prepare({{"qvsf", "200"}, {"pagesize.width", "595"}, {"pagesize.length", "842"}});
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(spool_, out);
    EXPECT_EQ(PrepareStage::Scaling, result_.stopped);
    EXPECT_NE(std::string::npos,
              log_.find("ALERT: alert qvback [HNV] poster: page sizes unreadable, document unchanged: " + spool_))
        << log_;
    EXPECT_EQ(std::string::npos, log_.find("sfcall")) << log_;
    EXPECT_FALSE(qvtest::file_exists(spool_ + "11"));
    EXPECT_FALSE(qvtest::file_exists(spool_ + "0"));
}

// Text that is no PDF is a damaged document: nothing is prepared from it.
TEST_F(PrepareDocuments, NotAPdfIsNeverPrepared) {
    qvtest::write_file(spool_, "this is not a PDF document\n");
    OptionMap options{{"page-set", "odd"}, {"duplex", "None"}, {"qvsf", "60"}};
    std::string path = spool_;
    PrepareResult result;
    std::string log;
    {
        qvtest::OutputCapture cap;
        result = prepare_document(read_job_settings(options), path);
        log = cap.err();
    }
    EXPECT_EQ(spool_, path);
    EXPECT_EQ(PrepareStage::Document, result.stopped);
    EXPECT_NE(std::string::npos, log.find("ALERT: alert qvback [HNV] the document cannot be printed: it is not a "
                                          "printable document (exit status 1): gs "))
        << log;
    EXPECT_EQ(std::string::npos, log.find("sfcall")) << log;
    EXPECT_FALSE(result.landscape);
    EXPECT_EQ("", getpages(spool_, 1));
}

// Shell words in the job's path and page list are data, never commands.
TEST_F(PrepareDocuments, HostilePathAndPageListRunNothing) {
    std::string root = qvtest::make_temp_dir("hostile");
    ASSERT_EQ(0, chdir(root.c_str()));
    std::string marker = root + "/MARK";
    // No quote in the name: an unbalanced one would make an unquoting shell
    // refuse the whole line, and the test would prove nothing. Quotes are
    // in the page list instead.
    std::string job = root + "/job ;touch MARK; $(touch MARK) `touch MARK` %d";
    ASSERT_EQ(0, mkdir(job.c_str(), 0700));
    // Both the tools' own: a command slipped in would have made MARK.
    ASSERT_NO_FATAL_FAILURE(give_to_tools(root));
    ASSERT_NO_FATAL_FAILURE(give_to_tools(job));
    std::string plain = root + "/plain.pdf";
    ASSERT_TRUE(make_quarter_pdf(plain, 3));
    std::string spool = job + "/42";
    ASSERT_TRUE(qvtest::write_file(spool, qvtest::read_file(plain)));

    OptionMap options{{"topicture", "yes"},
                      {"page-ranges", "1;touch MARK,3,$(touch MARK),`touch MARK`,1' ;touch MARK;'"},
                      {"duplex", "None"},
                      {"qvsf", "50"},
                      {"pagesize.width", "595"},
                      {"pagesize.length", "842"}};
    std::string path = spool;
    {
        qvtest::OutputCapture cap;
        prepare_document(read_job_settings(options), path);
    }
    EXPECT_FALSE(qvtest::file_exists(marker));
    EXPECT_EQ(spool + "_1_3" + "1", path);
    ASSERT_TRUE(qvtest::file_exists(path));
    ASSERT_TRUE(qvtest::write_file(root + "/result.pdf", qvtest::read_file(path)));
    EXPECT_EQ(1, qvtest::pdf_page_count(root + "/result.pdf"));

    path = spool;
    OptionMap poster{{"qvsf", "200"}, {"pagesize.width", "595"}, {"pagesize.length", "842"}};
    {
        qvtest::OutputCapture cap;
        prepare_document(read_job_settings(poster), path);
    }
    EXPECT_EQ(spool + "0", path);
    ASSERT_TRUE(qvtest::write_file(root + "/poster.pdf", qvtest::read_file(path)));
    expect_tiles(root + "/poster.pdf", 3);
    EXPECT_FALSE(qvtest::file_exists(marker));
}

// "all" is every page, as print dialogs send it by default; "odd" and
// "even" keep their meaning, in either order.
TEST_F(PrepareDocuments, PageSetSelectsTheRightPages) {
    ASSERT_TRUE(qvtest::make_pdf(spool_, 5));
    struct Row {
        OptionMap options;
        std::vector<int> marks;
    } rows[] = {
        {{{"page-set", "all"}}, {1, 2, 3, 4, 5}},
        {{{"page-set", "all"}, {"outputorder", "reverse"}}, {5, 4, 3, 2, 1}},
        {{{"page-set", "odd"}}, {1, 3, 5}},
        {{{"page-set", "even"}, {"outputorder", "reverse"}}, {4, 2}},
    };
    for (const auto& row : rows) {
        std::string out = prepare(row.options);
        EXPECT_TRUE(result_.ok()) << log_;
        EXPECT_EQ(row.marks, qvtest::page_marks(out)) << row.options.at("page-set");
    }
    EXPECT_EQ(spool_, prepare({{"page-set", "all"}}));
}

// A document that needs a user password comes out of Ghostscript as blank
// pages with a status of success; pdfinfo refuses it. Nothing is prepared
// from it, whichever stages were asked for, and nothing is left behind.
TEST_F(PrepareDocuments, UserPasswordDocumentIsNeverPrepared) {
    const std::string plain = dir_ + "/plain.pdf";
    ASSERT_TRUE(qvtest::make_pdf(plain, 3));
    sh_out("gs -q -dSAFER -sDEVICE=pdfwrite -sOwnerPassword=owner -sUserPassword=user -o '" + spool_ + "' '" +
           plain + "'");
    ASSERT_TRUE(qvtest::file_exists(spool_));
    ASSERT_EQ(-1, qvtest::pdf_page_count(spool_)) << "the test document must need its password";
    const OptionMap rows[] = {
        {{"page-ranges", "2"}},
        {{"page-ranges", "1-2"}, {"outputorder", "reverse"}},
        {{"page-set", "all"}, {"outputorder", "reverse"}},
        {{"duplex", "None"}},
        {{"qvsf", "50"}, {"pagesize.width", "595"}, {"pagesize.length", "842"}},
        {{"topicture", "no"}, {"resolution", "300dpi"}},
    };
    for (const auto& row : rows) {
        std::string out = prepare(row);
        EXPECT_EQ(spool_, out);
        EXPECT_EQ(PrepareStage::Document, result_.stopped) << log_;
        EXPECT_NE(std::string::npos, log_.find("ALERT: alert qvback [HNV] the document cannot be printed: it needs "
                                               "a password (exit status 1): pdfinfo " + spool_))
            << log_;
        EXPECT_EQ(std::string::npos, log_.find("bmpcall")) << log_;
    }
    // Only the document and its source are in the job directory.
    EXPECT_EQ(2u, qvtest::split_lines(sh_out("ls '" + dir_ + "'")).size());

    // A password that only guards changes does not keep anyone from
    // reading, and such a document prints.
    sh_out("gs -q -dSAFER -sDEVICE=pdfwrite -sOwnerPassword=owner -o '" + spool_ + "' '" + plain + "'");
    std::string out = prepare({{"page-ranges", "2"}});
    EXPECT_TRUE(result_.ok()) << log_;
    EXPECT_EQ(std::vector<int>{2}, qvtest::page_marks(out));
}

// The document check cancels only what cannot print: a PDF that needs its
// user password, and what Ghostscript makes no page of. PostScript (as
// "lp -o raw" sends it) and a PDF cut short, which Ghostscript rebuilds
// whole, are prepared and print.
TEST_F(PrepareDocuments, DocumentCheckCancelsOnlyWhatCannotPrint) {
    const std::string plain = dir_ + "/plain.pdf";
    ASSERT_TRUE(qvtest::make_pdf(plain, 3));
    const std::string pdf = qvtest::read_file(plain);
    const std::string locked = dir_ + "/locked.pdf";
    sh_out("gs -q -dSAFER -sDEVICE=pdfwrite -sOwnerPassword=o -sUserPassword=u -o '" + locked + "' '" + plain + "'");
    std::string ps;
    for (int k = 1; k <= 3; ++k)
        ps += "<< /PageSize [595 842] >> setpagedevice /Helvetica findfont 36 scalefont setfont 72 421 moveto (Page " +
              std::to_string(k) + ") show showpage\n";
    struct Row {
        const char* name;
        std::string document;
        OptionMap options;
        PrepareStage stopped;
        std::string line;          // a line fragment the log holds
        std::vector<int> marks;    // the pages of the result, when it prints
    } rows[] = {
        {"a user password", qvtest::read_file(locked), {{"page-ranges", "2"}}, PrepareStage::Document,
         "the document cannot be printed: it needs a password", {}},
        {"a PDF cut short", pdf.substr(0, pdf.size() * 8 / 10), {{"page-ranges", "2-3"}}, PrepareStage::None,
         "pdfinfo cannot open the document, Ghostscript rewrites it", {2, 3}},
        {"PostScript, page selection", "%!PS-Adobe-3.0\n" + ps, {{"page-ranges", "3,1"}}, PrepareStage::None,
         "pdfinfo cannot open the document, Ghostscript rewrites it", {3, 1}},
        {"PostScript, resolution class and landscape check", "%!PS-Adobe-3.0\n" + ps,
         {{"topicture", "no"}, {"resolution", "600dpi"}, {"duplex", "None"}}, PrepareStage::None,
         "pdfinfo cannot open the document, Ghostscript rewrites it", {1, 2, 3}},
        {"PostScript that draws nothing", "%!PS\n1 1 add pop\n", {{"page-ranges", "1"}}, PrepareStage::Document,
         "the document cannot be printed: it is not a printable document", {}},
        {"a PDF damaged beyond repair", pdf.substr(0, pdf.size() / 10), {{"page-ranges", "1"}},
         PrepareStage::Document, "the document cannot be printed: it is not a printable document", {}},
        {"an image", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(500, 'x'), {{"qvsf", "50"}},
         PrepareStage::Document, "the document cannot be printed: it is not a printable document", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(qvtest::write_file(spool_, row.document));
        ASSERT_EQ(-1, qvtest::pdf_page_count(spool_)) << "pdfinfo must not open the test document";
        const std::string out = prepare(row.options);
        EXPECT_EQ(row.stopped, result_.stopped) << log_;
        EXPECT_NE(std::string::npos, log_.find("ALERT: alert qvback [HNV] " + row.line)) << log_;
        if (row.stopped == PrepareStage::None) {
            EXPECT_TRUE(result_.ok()) << log_;
            EXPECT_EQ(row.marks, qvtest::page_marks(out));
        } else {
            EXPECT_EQ(spool_, out);
        }
    }
}

// A selection of which no page exists prints nothing: the pipeline stops
// with a line that says so, and the document is left as it was.
TEST_F(PrepareDocuments, SelectionOfNoExistingPageStopsTheJob) {
    ASSERT_TRUE(qvtest::make_pdf(spool_, 3));
    const std::string kLine = "ALERT: alert  [set_page_ranges]] no page of the selection exists in the document, "
                              "job cancelled: ";
    const struct Row {
        OptionMap options;
        std::string shown;  // the selection as the line shows it
    } rows[] = {
        {{{"page-ranges", "5"}}, "5"},
        {{{"page-ranges", "0"}}, "0"},
        {{{"page-ranges", "abc"}}, "abc"},
        {{{"page-ranges", "3-1"}}, "3-1"},
        {{{"page-ranges", "4-9,7"}}, "4-9,7"},
        {{{"page-ranges", "5"}, {"outputorder", "reverse"}}, "5"},
        {{{"page-ranges", "0,abc,3-1"}, {"outputorder", "reverse"}}, "0,abc,3-1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        const std::string out = prepare(row.options);
        EXPECT_EQ(spool_, out);
        EXPECT_EQ(PrepareStage::PageSelection, result_.stopped) << log_;
        EXPECT_NE(std::string::npos, log_.find(kLine + row.shown + "\n")) << log_;
        EXPECT_EQ(std::string::npos, log_.find("bmpcall")) << log_;
    }
    // The even pages of a one-page document.
    ASSERT_TRUE(qvtest::make_pdf(spool_, 1));
    const std::string out = prepare({{"page-set", "even"}});
    EXPECT_EQ(spool_, out);
    EXPECT_EQ(PrepareStage::PageSelection, result_.stopped) << log_;
    EXPECT_NE(std::string::npos, log_.find(kLine + "page-set=even\n")) << log_;
    // Only the document is in the job directory.
    EXPECT_EQ(1u, qvtest::split_lines(sh_out("ls '" + dir_ + "'")).size());
}

// Each page's size (from pdftotext -bbox) and the corner of its first word.
struct PageWord {
    double width, height, x, y;
};
std::vector<PageWord> first_words(const std::string& pdf) {
    std::string html = sh_out("pdftotext -bbox '" + pdf + "' -");
    std::vector<PageWord> out;
    for (size_t at = html.find("<page "); at != std::string::npos; at = html.find("<page ", at + 1)) {
        PageWord p{};
        p.width = atof(html.c_str() + html.find("width=\"", at) + 7);
        p.height = atof(html.c_str() + html.find("height=\"", at) + 8);
        size_t word = html.find("<word xMin=\"", at);
        if (word != std::string::npos && word < html.find("</page>", at)) {
            p.x = atof(html.c_str() + word + 12);
            p.y = atof(html.c_str() + html.find("yMin=\"", word) + 6);
        }
        out.push_back(p);
    }
    return out;
}

// Shrunk to half, every page keeps its own size and its content sits in
// its middle: a point at (x, y) moves to (x / 2 + width / 4, y / 2 +
// height / 4), within 2 points. Landscape pages, another paper size and a
// page turned by its /Rotate alike.
TEST_F(PrepareDocuments, ShrinkCentresEveryPageOnItsOwnSize) {
    const std::string turned = dir_ + "/turned.pdf";
    // Ghostscript's default gives a portrait page whose text runs sideways
    // a /Rotate of 90: shown landscape.
    qvtest::write_file(turned + ".ps",
                       "<< /PageSize [595 842] >> setpagedevice /Helvetica findfont 20 scalefont setfont "
                       "gsave 300 100 translate 90 rotate 0 1 12 { 0 exch 22 mul moveto (A wide table row "
                       "running sideways across the page) show } for grestore showpage");
    sh_out("gs -q -dSAFER -sDEVICE=pdfwrite -o '" + turned + "' '" + turned + ".ps'");
    ASSERT_EQ(std::vector<std::string>{"595 x 842 rot 90"}, page_geometry(turned));

    const OptionMap a4{{"qvsf", "50"}, {"pagesize.width", "595.000000"}, {"pagesize.length", "842.000000"}};
    const OptionMap no_size{{"qvsf", "50"}};
    struct Row {
        const char* name;
        std::string source;  // "" = made from `sizes`
        std::vector<std::pair<int, int>> sizes;
        OptionMap options;
    } rows[] = {
        {"a landscape page on an A4 sheet", "", {{842, 595}}, a4},
        {"pages of three sizes", "", {{842, 595}, {595, 842}, {612, 792}, {842, 595}}, a4},
        {"a size the PPD lacks", "", {{612, 792}}, no_size},
        {"a page turned by its /Rotate", turned, {}, a4},
    };
    for (const auto& row : rows) {
        if (row.source.empty()) {
            ASSERT_TRUE(qvtest::make_pdf(spool_, row.sizes));
        } else {
            ASSERT_TRUE(qvtest::write_file(spool_, qvtest::read_file(row.source)));
        }
        // pdftotext measures a page before its /Rotate applies: the page
        // as shown is what Ghostscript writes of it, unscaled.
        const std::string shown = dir_ + "/shown.pdf";
        sh_out("gs -q -dSAFER -dAutoRotatePages=/None -sDEVICE=pdfwrite -o '" + shown + "' '" + spool_ + "'");
        const auto before = first_words(shown);
        std::string out = prepare(row.options);
        ASSERT_TRUE(result_.ok()) << row.name << "\n" << log_;
        EXPECT_EQ(spool_ + "1", out) << row.name;
        const auto after = first_words(out);
        ASSERT_EQ(before.size(), after.size()) << row.name;
        for (size_t k = 0; k < before.size(); ++k) {
            const PageWord& b = before[k];
            const PageWord& a = after[k];
            EXPECT_NEAR(b.width, a.width, 0.5) << row.name << " page " << k + 1;
            EXPECT_NEAR(b.height, a.height, 0.5) << row.name << " page " << k + 1;
            EXPECT_NEAR(b.x / 2 + b.width / 4, a.x, 2.0) << row.name << " page " << k + 1;
            EXPECT_NEAR(b.y / 2 + b.height / 4, a.y, 2.0) << row.name << " page " << k + 1;
        }
    }
}

// A poster of landscape pages, or on a size the PPD does not give, prints
// every part of every page exactly once.
TEST_F(PrepareDocuments, PosterCoversEveryPartOfEveryPageOnce) {
    ASSERT_TRUE(make_quarter_pdf(spool_, 2, 842, 595));
    std::string out = prepare({{"qvsf", "200"}, {"pagesize.width", "595.000000"}, {"pagesize.length", "842.000000"}});
    ASSERT_TRUE(result_.ok()) << log_;
    expect_tiles(out, 2, "842 x 595");

    ASSERT_TRUE(make_quarter_pdf(spool_, 3));
    out = prepare({{"qvsf", "200"}});
    ASSERT_TRUE(result_.ok()) << log_;
    expect_tiles(out, 3, "595 x 842");
}

// A portrait page whose text runs sideways stays a portrait page without
// a /Rotate through a cut and join and through the resolution pass; a
// portrait page turned by its /Rotate counts as landscape.
TEST_F(PrepareDocuments, PagesKeepTheirOrientation) {
    qvtest::write_file(spool_ + ".ps",
                       "<< /PageSize [595 842] >> setpagedevice /Helvetica findfont 20 scalefont setfont "
                       "gsave 300 100 translate 90 rotate 0 1 12 { 0 exch 22 mul moveto (A wide table row "
                       "running sideways across the page) show } for grestore showpage "
                       "/Helvetica findfont 20 scalefont setfont 72 421 moveto (Page 2) show showpage");
    sh_out("gs -q -dSAFER -dAutoRotatePages=/None -sDEVICE=pdfwrite -o '" + spool_ + "' '" + spool_ + ".ps'");
    const std::vector<std::string> upright(2, "595 x 842 rot 0");
    ASSERT_EQ(upright, page_geometry(spool_));
    std::string cut = prepare({{"page-ranges", "2,1"}});
    ASSERT_TRUE(result_.ok()) << log_;
    EXPECT_EQ(spool_ + "1", cut);
    EXPECT_EQ(upright, page_geometry(cut));
    std::string distilled = prepare({{"topicture", "no"}, {"resolution", "300dpi"}});
    ASSERT_TRUE(result_.ok()) << log_;
    EXPECT_EQ(upright, page_geometry(distilled));

    // The same page with the /Rotate Ghostscript's default gives it.
    sh_out("gs -q -dSAFER -sDEVICE=pdfwrite -o '" + spool_ + "' '" + spool_ + ".ps'");
    ASSERT_EQ("595 x 842 rot 90", page_geometry(spool_).at(0));
    OptionMap options{{"duplex", "None"}};
    std::string path = spool_;
    qvtest::OutputCapture quiet;
    const PrepareResult result = prepare_document(read_job_settings(options), path);
    quiet.finish();
    EXPECT_TRUE(result.landscape);
}

// A join of more files than one command line can carry still works. The
// stand-in gs writes "page N" for a cut and the contents of its inputs, in
// order, for a join, reading an argument file as Ghostscript does; the
// stand-in pdfinfo reports 700 portrait pages. The long directory names
// put the join's file names past the kernel's 128 KiB limit for one word.
TEST_F(PrepareDocuments, JoinPastTheCommandLineLimit) {
    const std::string bin = qvtest::make_temp_dir("standin");
    qvtest::write_file(bin + "/gs", R"SH(#!/bin/sh
out= first= inputs=
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out=$2; shift ;;
    -dFirstPage=*) first=${1#-dFirstPage=} ;;
    @*) inputs="$inputs $(sed -e 's/^"//' -e 's/"$//' "${1#@}" | tr '\n' ' ')" ;;
    -*) ;;
    *) inputs="$inputs $1" ;;
  esac
  shift
done
if [ -n "$first" ]; then echo "page $first" > "$out"; exit 0; fi
: > "$out"
for f in $inputs; do cat "$f" >> "$out"; done
)SH");
    qvtest::write_file(bin + "/pdfinfo", R"SH(#!/bin/sh
echo "Pages:          700"
[ "$1" = "-f" ] || exit 0
i=$2
while [ "$i" -le 700 ]; do printf 'Page %4d size:  595 x 842 pts\nPage %4d rot:   0\n' "$i" "$i"; i=$((i+1)); done
)SH");
    ASSERT_EQ(0, chmod((bin + "/gs").c_str(), 0755));
    ASSERT_EQ(0, chmod((bin + "/pdfinfo").c_str(), 0755));
    std::string deep = dir_;
    for (int i = 0; i < 2; ++i) {
        deep += "/" + std::string(100, 'd');
        ASSERT_EQ(0, mkdir(deep.c_str(), 0700)) << deep;
        ASSERT_NO_FATAL_FAILURE(give_to_tools(deep));
    }
    const std::string spool = deep + "/42";
    ASSERT_TRUE(qvtest::write_file(spool, "%PDF stand-in"));

    std::string saved = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + saved).c_str(), 1);
    const std::string path = prepare({{"page-set", "all"}, {"outputorder", "reverse"}}, spool);
    setenv("PATH", saved.c_str(), 1);
    const std::string& log = log_;
    ASSERT_TRUE(result_.ok()) << log.substr(0, 4000);
    EXPECT_EQ(spool + "1", path);
    std::string expected;
    for (int p = 700; p >= 1; --p) expected += "page " + std::to_string(p) + "\n";
    EXPECT_EQ(expected, qvtest::read_file(path));
    // The join's own command line stays short.
    const size_t at = log.find("bmpcall= gs -dSAFER -q");
    ASSERT_NE(std::string::npos, at);
    EXPECT_LT(log.find('\n', at) - at, 1000u);
    EXPECT_NE(std::string::npos, log.find(" @" + spool + "1.args", at));
}

// All tool runs of a job share one time budget: a page list that repeats
// one page, each cut slow, once held a shared queue for a minute; now the
// run that reaches the budget is killed, none starts after it, and nothing
// half-selected is kept.
TEST_F(PrepareDocuments, ManySlowPageRunsEndWithinTheJobsBudget) {
    ASSERT_TRUE(qvtest::make_pdf(spool_, 1));
    const std::string bin = qvtest::make_temp_dir("slow");
    const std::string runs = bin + "/runs";
    ASSERT_TRUE(qvtest::write_file(runs, ""));
    ASSERT_EQ(0, chmod(runs.c_str(), 0666));
    qvtest::write_file(bin + "/gs", "#!/bin/sh\necho run >> '" + runs + R"SH('
sleep 1
out=
while [ $# -gt 0 ]; do
  [ "$1" = -o ] && out=$2
  shift
done
echo slow > "$out"
)SH");
    ASSERT_EQ(0, chmod((bin + "/gs").c_str(), 0755));
    const std::string saved = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + saved).c_str(), 1);
    qvcmd::start_job_budget(3);
    const double start = qvtest::now_s();
    const std::string path = prepare({{"page-ranges", "1,1,1,1,1,1,1,1"}});
    const double took = qvtest::now_s() - start;
    const bool spent = qvcmd::command_timed_out();
    qvcmd::start_job_budget();
    setenv("PATH", saved.c_str(), 1);

    EXPECT_TRUE(spent);
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(PrepareStage::PageSelection, result_.stopped);
    EXPECT_EQ(spool_, path);
    const size_t started = qvtest::split_lines(qvtest::read_file(runs)).size();
    EXPECT_GE(started, 2u);
    EXPECT_LE(started, 3u);
    EXPECT_NE(std::string::npos,
              log_.find("ALERT: alert qvback [HNV] command timed out after 3 s, job cancelled: gs -dSAFER  -dFirstPage=1"))
        << log_;
}

}  // namespace
