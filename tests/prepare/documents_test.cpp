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
#include "fixtures.h"
#include "output.h"
#include "prepare/prepare.h"
#include "prepare_test_util.h"
#include "process.h"

namespace {

// Standard output of a shell command.
std::string sh_out(const std::string& command) {
    qvtest::ProcSpec spec;
    spec.exe = "/bin/sh";
    spec.argv = {"sh", "-c", command};
    spec.timeout_s = 120;
    return qvtest::run(spec).out;
}

// A document whose every page k carries four marks, one in each quarter:
// "TLk", "TRk", "BLk", "BRk", so that a poster tile shows which part of
// which page it holds.
bool make_quarter_pdf(const std::string& path, int pages) {
    std::ostringstream ps;
    ps << "/Helvetica findfont 24 scalefont setfont ";
    for (int k = 1; k <= pages; ++k) {
        ps << "<< /PageSize [595 842] >> setpagedevice /Helvetica findfont 24 scalefont setfont "
           << "60 640 moveto (TL" << k << ") show 360 640 moveto (TR" << k << ") show "
           << "60 200 moveto (BL" << k << ") show 360 200 moveto (BR" << k << ") show showpage ";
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

// The tools run as the unprivileged account when the tests run as root; as
// in the backend, the job's directory is theirs.
void give_to_tools(const std::string& dir) {
    if (auto tools = qvchild::tool_identity()) {
        ASSERT_EQ(0, chown(dir.c_str(), tools->uid, tools->gid)) << dir;
    }
}

class PrepareDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = qvtest::make_temp_dir("docs") + "/42";
        ASSERT_EQ(0, system(("mkdir -p '" + dir_ + "'").c_str()));
        ASSERT_NO_FATAL_FAILURE(give_to_tools(dir_));
        spool_ = dir_ + "/42";
    }
    // Runs the pipeline with its log captured; returns the new working path.
    std::string prepare(OptionMap options) {
        std::string path = spool_;
        qvtest::OutputCapture cap;
        result_ = prepare_document(options, path);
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

// Every page becomes n x n tiles, top-left first, row by row, page after page.
void expect_tiles(const std::string& pdf, int pages) {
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
    EXPECT_EQ("595 x 842", page_size(pdf));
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

TEST_F(PrepareDocuments, MissingToolsNeverStopThePipeline) {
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
    // Every stage still runs, each failure is reported (no shell: the tool
    // was not started, and the runner says why), and the working path never
    // moves onto a file nobody wrote.
    EXPECT_EQ(spool_, a);
    EXPECT_EQ(PrepareStage::Picture, first.failed);
    EXPECT_NE(std::string::npos, first_log.find("ALERT: alert qvback [topicture]  command failed (not started): gs "))
        << first_log;
    EXPECT_NE(std::string::npos,
              first_log.find("ALERT: alert qvback [HNV] command not started (No such file or directory): gs "))
        << first_log;
    EXPECT_NE(std::string::npos, first_log.find("ALERT: alert qvback [HNV] page size unreadable")) << first_log;
    EXPECT_NE(std::string::npos, first_log.find("ALERT: alert qvback [HNV] page count unreadable")) << first_log;
    EXPECT_NE(std::string::npos, first_log.find("ALERT: alert qvback [HNV] command failed (not started): gs -q"))
        << first_log;
    EXPECT_EQ(spool_, b);
    EXPECT_EQ(PrepareStage::PageSelection, result_.failed);
    EXPECT_NE(std::string::npos, log_.find("ALERT: alert  [set_page_ranges]] command failed (not started): gs "))
        << log_;
    EXPECT_EQ(std::string::npos, log_.find("sfcall: gs -dNOPAUSE")) << log_;
}

TEST_F(PrepareDocuments, NotAPdfNeverStopsThePipeline) {
    qvtest::write_file(spool_, "this is not a PDF document\n");
    OptionMap options{{"page-set", "odd"}, {"duplex", "None"}, {"qvsf", "60"}};
    std::string path = spool_;
    PrepareResult result;
    std::string log;
    {
        qvtest::OutputCapture cap;
        result = prepare_document(options, path);
        log = cap.err();
    }
    // Ghostscript refuses the text: the shrink reports it and the working
    // path stays on the document instead of a file that was never written.
    EXPECT_EQ(spool_, path);
    EXPECT_EQ(PrepareStage::Landscape, result.failed);
    EXPECT_NE(std::string::npos, log.find("ALERT: alert qvback [HNV] command failed (exit status ")) << log;
    EXPECT_NE(std::string::npos, log.find("ALERT: alert qvback [HNV] sfcall: gs ")) << log;
    EXPECT_EQ("", options["nolandscape"]);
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
        prepare_document(options, path);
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
        prepare_document(poster, path);
    }
    EXPECT_EQ(spool + "0", path);
    ASSERT_TRUE(qvtest::write_file(root + "/poster.pdf", qvtest::read_file(path)));
    expect_tiles(root + "/poster.pdf", 3);
    EXPECT_FALSE(qvtest::file_exists(marker));
}

}  // namespace
