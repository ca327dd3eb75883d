// The preparation pipeline's decisions and command lines, with the shell
// replaced by a recorder: which stages run for which options, in which
// order, with which derived file names, and that option text that is not a
// page list never reaches a command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output.h"
#include "prepare/prepare.h"
#include "prepare/prepare_util.h"
#include "prepare_test_util.h"
#include "process.h"

namespace {

// This is the common Ghostscript prefix of every scaling run, and it ends in a space. kShrink adds
// " -o ", so that line holds two spaces before -o. Expected commands are compared character for
// character, so the spacing matters.
const std::string kScale =
    "run gs -dSAFER -q -sDEVICE=pdfwrite -dAutoRotatePages=/None -dUseCropBox -dCompatibilityLevel=\"1.6\" "
    "-dSubsetFonts=true -dEmbedAllFonts=true ";
const std::string kShrink = kScale + " -o ";
// '@' in every expected string is later replaced by the spool path through expand().
const std::string kPages = "capture pdfinfo @ | grep Pages:";
// The check that the document can be read at all.
const std::string kCheck = "capture pdfinfo @";

// This builds the expected command that extracts one range. Note the double space after -dSAFER.
// The caller names the output, e.g. "@_2-4" for the range "2-4", and the input defaults to the
// spool file.
std::string cut(const std::string& first, const std::string& last, const std::string& out,
                const std::string& in = "@") {
    return "run gs -dSAFER  -dFirstPage=" + first + " -dLastPage=" + last +
           " -sDEVICE=pdfwrite -dAutoRotatePages=/None -o " + out + " -f " + in;
}

// This builds the expected merge command, with two spaces before the file list. The files appear
// in printing order, so reverse cases pass them last page first.
std::string join(const std::string& out, const std::string& files) {
    return "run gs -dSAFER -q -sDEVICE=pdfwrite -dAutoRotatePages=/None -o " + out + " -f  " + files;
}

// The page count and every page's size, as the scaling stages ask them.
std::vector<std::string> geometry(const std::string& file, long pages) {
    // These are the two captures the scaling stages make: the page count, then one pdfinfo over
    // pages 1 to pages filtered on "Page". For example, geometry("@_11", 4) asks "-f 1 -l 4" of
    // @_11.
    return {"capture pdfinfo " + file + " | grep Pages:",
            "capture pdfinfo -f 1 -l " + std::to_string(pages) + " " + file + " | grep Page"};
}

// a is taken by value and b appended to it, so table rows can chain kCheck, geometry() and run
// lines in one expression.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each Case is one row of the pipeline table: the options given, what the recorder answers, and
// the exact command list, final path and log text expected.
struct Case {
    const char* name;
    OptionMap options;
    long pages;                         // what pdfinfo reports; -1: nothing
    std::vector<std::string> expected;  // '@' stands for the spool file
    // This is where prepare_document must leave its path argument, with '@' standing for the spool
    // file.
    std::string final_path;
    std::string log_present;  // a line fragment the log must hold ("" = none)
    std::string log_absent;   // a fragment it must not hold ("" = none)
};

// Every '@' is replaced by path. For example, "@_1_3" with spool "/t/42/42" becomes
// "/t/42/42_1_3".
std::string expand(std::string text, const std::string& path) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, path);
    return text;
}

// The table is a function-local static built once, so the INSTANTIATE line can take its size and
// each test can index it.
const std::vector<Case>& cases() {
    // In the worked example, picture conversion writes @_1, the cuts of pages 1 and 3 from @_1 are
    // joined into @_11, and scaling measures and shrinks @_11 into @_111. The translate numbers
    // follow width×(1−s)/2/s: 595×0.1/2/0.9 = 33.055556 and 842×0.1/2/0.9 = 46.777778. With 50 the
    // same formula gives 297.5 and 421.
    static const std::vector<Case> all = {
        {"no options", {}, 5, {}, "@", "", "bmpcall"},
        {"worked example: picture, pages 1 and 3, shrink 90",
         {{"topicture", "yes"}, {"page-ranges", "1,3"}, {"qvsf", "90"},
          {"pagesize.width", "595.000000"}, {"pagesize.length", "842.000000"}},
         4,
         std::vector<std::string>{kCheck, "run gs -dSAFER -sDEVICE=pdfimage8 -dUseCropBox -sCompression=JPEG -o @_1 @",
                                  "capture pdfinfo @_1 | grep Pages:", cut("1", "1", "@_1_1", "@_1"),
                                  cut("3", "3", "@_1_3", "@_1"), join("@_11", "@_1_1 @_1_3")} +
             geometry("@_11", 4) +
             std::vector<std::string>{kShrink +
                                      "@_111 -c \"<</BeginPage{0.900000 0.900000 scale 33.055556 46.777778 "
                                      "translate 0 0 595.000000 842.000000 rectclip}>> setpagedevice\" -f @_11"},
         "@_111", "ALERT: alert qvback [topicture]  gs -dSAFER -sDEVICE=pdfimage8 -dUseCropBox -sCompression=JPEG -o @_1 @", ""},
        {"colour models pick the colour device",
         {{"topicture", "1"}, {"colormodel", "RGB"}},
         1,
         {kCheck, "run gs -dSAFER -sDEVICE=pdfimage24 -dUseCropBox -sCompression=JPEG -o @_1 @"},
         "@_1", "", ""},
        {"topicture no with a resolution re-distils",
         {{"topicture", "no"}, {"resolution", "300dpi"}},
         1,
         {kCheck, "run gs -dSAFER -sDEVICE=pdfwrite -dAutoRotatePages=/None -dPDFSETTINGS=/prepress -o @1 @"},
         "@1", "ALERT: alert qvback [HNV] 300dpi ", ""},
        {"resolution without topicture does nothing", {{"resolution", "600dpi"}}, 1, {}, "@", "", ""},
        {"resolution after picture conversion does nothing",
         {{"topicture", "yes"}, {"resolution", "72dpi"}, {"colormodel", "Color"}},
         1,
         {kCheck, "run gs -dSAFER -sDEVICE=pdfimage24 -dUseCropBox -sCompression=JPEG -o @_1 @"},
         "@_1", "", "72dpi"},
        {"unknown resolution value", {{"topicture", "no"}, {"resolution", "1200dpi"}}, 1, {}, "@", "", "dpi"},
        {"qvsf 100 logs and runs nothing", {{"qvsf", "100"}}, 3, {}, "@", "ALERT: alert qvback [enlarge11] sf: 100", ""},
        {"qvsf None is silent", {{"qvsf", "None"}}, 3, {}, "@", "", "sf:"},
        {"qvsf without digits does not shrink to nothing",
         {{"qvsf", "abc"}},
         3,
         {},
         "@",
         "ALERT: alert qvback [HNV] 缩放比例无效，文件不变 sf: 0",
         "sfcall"},
        {"negative qvsf leaves the page upright", {{"qvsf", "-50"}}, 3, {}, "@", "缩放比例无效", "sfcall"},
        {"page-ranges wins over page-set",
         {{"page-ranges", "2"}, {"page-set", "even"}},
         5,
         {kCheck, kPages, cut("2", "2", "@_2")},
         "@_2", "", "getpages"},
        {"a single range is not joined",
         {{"page-ranges", "2-4"}},
         5,
         {kCheck, kPages, cut("2", "4", "@_2-4")},
         "@_2-4", "", ""},
        {"outputorder reverse alone keeps the order", {{"outputorder", "reverse"}}, 5, {}, "@", "", ""},
        {"page-set odd in document order",
         {{"page-set", "odd"}},
         5,
         {kCheck, kPages, kPages, cut("1", "1", "@_1"), cut("3", "3", "@_3"), cut("5", "5", "@_5"),
          join("@1", "@_1 @_3 @_5")},
         "@1", "ALERT: alert  [HNV] 离开getpages函数 1,3,5,", ""},
        {"page-set even on one page skips the selection", {{"page-set", "even"}}, 1, {kCheck, kPages}, "@", "", "bmpcall"},
        {"page-set without a page count selects nothing", {{"page-set", "even"}}, -1, {kCheck, kPages}, "@", "",
         "bmpcall"},
        {"page-set all prints every page without a run", {{"page-set", "all"}}, 5, {}, "@", "", "bmpcall"},
        {"page-set all in reverse reverses every page",
         {{"page-set", "all"}, {"outputorder", "reverse"}},
         3,
         {kCheck, kPages, kPages, cut("1", "1", "@_1"), cut("2", "2", "@_2"), cut("3", "3", "@_3"),
          join("@1", "@_3 @_2 @_1")},
         "@1", "", ""},
        {"trailing comma makes no empty item",
         {{"page-ranges", "1,3,"}},
         5,
         {kCheck, kPages, cut("1", "1", "@_1"), cut("3", "3", "@_3"), join("@1", "@_1 @_3")},
         "@1", "", "忽略"},
        {"an empty item is skipped",
         {{"page-ranges", "1,,3"}},
         5,
         {kCheck, kPages, cut("1", "1", "@_1"), cut("3", "3", "@_3"), join("@1", "@_1 @_3")},
         "@1", "ALERT: alert  [set_page_ranges]] ：忽略无效的页码 ", ""},
        {"reverse cuts every page and joins last first",
         {{"page-ranges", "1-3,7"}, {"outputorder", "reverse"}},
         9,
         {kCheck, kPages, cut("1", "1", "@_1"), cut("2", "2", "@_2"), cut("3", "3", "@_3"), cut("7", "7", "@_7"),
          join("@1", "@_7 @_3 @_2 @_1")},
         "@1", "bmpcall= gs -dSAFER -q -sDEVICE=pdfwrite -dAutoRotatePages=/None -o @1 -f  @_7 @_3 @_2 @_1", ""},
        {"reverse of one page still joins",
         {{"page-ranges", "2"}, {"outputorder", "reverse"}},
         3,
         {kCheck, kPages, cut("2", "2", "@_2"), join("@1", "@_2")},
         "@1", "", ""},
        {"reverse page-set even",
         {{"page-set", "even"}, {"outputorder", "reverse"}},
         4,
         {kCheck, kPages, kPages, cut("2", "2", "@_2"), cut("4", "4", "@_4"), join("@1", "@_4 @_2")},
         "@1", "", ""},
        {"open range end reads as the last page",
         {{"page-ranges", "3-"}},
         5,
         {kCheck, kPages, cut("3", "5", "@_3-")},
         "@_3-", "", ""},
        {"open range ends in reverse",
         {{"page-ranges", "-2,4-"}, {"outputorder", "reverse"}},
         5,
         {kCheck, kPages, cut("1", "1", "@_1"), cut("2", "2", "@_2"), cut("4", "4", "@_4"), cut("5", "5", "@_5"),
          join("@1", "@_5 @_4 @_2 @_1")},
         "@1", "", ""},
        {"open range end with unreadable page count is skipped",
         {{"page-ranges", "3-,1"}, {"outputorder", "reverse"}},
         -1,
         {kCheck, kPages, cut("1", "1", "@_1"), join("@1", "@_1")},
         "@1", "ALERT: alert  [set_page_ranges]] ：无法读取文档页数，忽略 3-", ""},
        {"closed range with unreadable page count in reverse is skipped",
         {{"page-ranges", "2-999999999,1"}, {"outputorder", "reverse"}},
         -1,
         {kCheck, kPages, cut("1", "1", "@_1"), join("@1", "@_1")},
         "@1", "ALERT: alert  [set_page_ranges]] ：无法读取文档页数，忽略 2-999999999", ""},
        {"only ranges with unreadable page count in reverse select nothing",
         {{"page-ranges", "-2,1-3"}, {"outputorder", "reverse"}},
         -1,
         {kCheck, kPages},
         "@", "no page of the selection exists in the document, job cancelled: -2,1-3", "bmpcall"},
        {"reverse range past the end stops at the last page",
         {{"page-ranges", "4-99999"}, {"outputorder", "reverse"}},
         5,
         {kCheck, kPages, cut("4", "4", "@_4"), cut("5", "5", "@_5"), join("@1", "@_5 @_4")},
         "@1", "", ""},
        {"pages outside the document and backward ranges make no blank sheets",
         {{"page-ranges", "9,4-2,2"}},
         5,
         {kCheck, kPages, cut("2", "2", "@_2")},
         "@_2", "页码超出文档页数，忽略 9", ""},
        {"nothing valid selects nothing",
         {{"page-ranges", "x,0"}},
         5,
         {kCheck},
         "@", "no page of the selection exists in the document, job cancelled: x,0", "bmpcall"},
        {"blanks around numbers are allowed",
         {{"page-ranges", "1, 3 - 4"}},
         5,
         {kCheck, kPages, cut("1", "1", "@_1"), cut("3", "4", "@_3-4"), join("@1", "@_1 @_3-4")},
         "@1", "", ""},
        {"shrink of a portrait page on its own sheet keeps its numbers",
         {{"qvsf", "50"}, {"pagesize.width", "595.000000"}, {"pagesize.length", "842.000000"}},
         1,
         std::vector<std::string>{kCheck} + geometry("@", 1) +
             std::vector<std::string>{kShrink + "@1 -c \"<</BeginPage{0.500000 0.500000 scale 297.500000 421.000000 "
                                                "translate 0 0 595.000000 842.000000 rectclip}>> setpagedevice\" -f @"},
         "@1", "", ""},
    };
    return all;
}

// The parameter is an index into cases().
class PipelineTable : public ::testing::TestWithParam<size_t> {};

TEST_P(PipelineTable, StagesAndCommands) {
    const Case& c = cases()[GetParam()];
    // Both the directory and the spool file end in "42", so the spool path is ".../42/42".
    std::string dir = qvtest::make_temp_dir("prep") + "/42";
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
    std::string spool = dir + "/42";
    qvtest::write_file(spool, "x");

    // The commands compared below are those the recorder collected. rec.pages is the page count it
    // reports to pdfinfo queries.
    preptest::Recorder rec;
    rec.pages = c.pages;
    OptionMap options = c.options;
    std::string path = spool;
    qvtest::OutputCapture log;
    // path is passed by reference, and prepare_document leaves it on the file it finished with.
    prepare_document(read_job_settings(options), path);
    std::string text = log.err();

    std::vector<std::string> expected;
    // The whole ordered list is compared, so an extra, missing or reordered command fails the
    // case.
    for (const auto& e : c.expected) expected.push_back(expand(e, spool));
    EXPECT_EQ(expected, rec.commands) << c.name;
    EXPECT_EQ(expand(c.final_path, spool), path) << c.name;
    if (!c.log_present.empty()) {
        // log_present is expanded because it may name files built from the spool path. log_absent
        // below is searched as written.
        EXPECT_NE(std::string::npos, text.find(expand(c.log_present, spool))) << c.name << "\n" << text;
    }
    if (!c.log_absent.empty()) {
        EXPECT_EQ(std::string::npos, text.find(c.log_absent)) << c.name << "\n" << text;
    }
    // rfind with position 0 tests for a prefix. Every line written to the log must begin with
    // "ALERT: ", so a stray unprefixed line fails.
    for (const auto& line : qvtest::split_lines(text)) EXPECT_EQ(0u, line.rfind("ALERT: ", 0)) << line;
}

// This makes one test instance per table row.
INSTANTIATE_TEST_SUITE_P(Options, PipelineTable, ::testing::Range<size_t>(0, cases().size()));

// A stage whose program fails reports itself and logs the program's status
// with its own tag. The working path stays on the document it was given.
// After a failed image conversion, landscape detection or resolution pass
// the stages after it still run; a document that cannot be read, or a
// page selection or scaling that failed, stops the pipeline there, since
// nothing fit to send is left.
TEST(PrepareFailures, FailedStageIsReportedAndThePathStays) {
    // Each row names the option set, the command fragment made to fail and the pdfinfo status to
    // report. It also gives the stages expected in result.failed and result.stopped, with None in
    // stopped when the later stages went on.
    struct Row {
        const char* name;
        OptionMap options;
        std::string fail_on;      // a run command containing this fails
        int capture_status;       // of every pdfinfo capture but the check
        PrepareStage failed;
        PrepareStage stopped;
        std::string final_path;   // '@' stands for the spool file
        std::string cause;        // a line the log must hold
        std::string absent;       // a text the log must not hold ("" = none)
        // pages and check_status default to three pages and a readable document. 1 << 8 elsewhere
        // is a wait status with exit code 1, which is what the logs show as "(exit status 1)".
        long pages = 3;
        int check_status = 0;
    } rows[] = {
        {"image conversion", {{"topicture", "yes"}}, "pdfimage8", 0, PrepareStage::Picture, PrepareStage::None, "@",
         "ALERT: alert qvback [topicture]  command failed (exit status 1): gs -dSAFER -sDEVICE=pdfimage8", ""},
        {"landscape detection", {{"duplex", "None"}}, "", 1 << 8, PrepareStage::Landscape, PrepareStage::None, "@",
         "ALERT: alert qvback [HNV] page size unreadable (exit status 1): pdfinfo @ | grep 'Page size:'", ""},
        {"resolution", {{"topicture", "no"}, {"resolution", "300dpi"}}, "PDFSETTINGS", 0, PrepareStage::Resolution,
         PrepareStage::None, "@",
         "ALERT: alert qvback [HNV] command failed (exit status 1): gs -dSAFER -sDEVICE=pdfwrite "
         "-dAutoRotatePages=/None -dPDFSETTINGS",
         ""},
        {"one cut of two", {{"page-ranges", "1,3"}}, "-dFirstPage=3", 0, PrepareStage::PageSelection,
         PrepareStage::PageSelection, "@",
         "ALERT: alert  [set_page_ranges]] command failed (exit status 1): gs -dSAFER  -dFirstPage=3", ""},
        {"the join", {{"page-ranges", "1,3"}}, "-o @1 -f", 0, PrepareStage::PageSelection, PrepareStage::PageSelection,
         "@",
         "ALERT: alert  [set_page_ranges]] command failed (exit status 1): gs -dSAFER -q -sDEVICE=pdfwrite "
         "-dAutoRotatePages=/None -o @1",
         ""},
        {"a cut in reverse order", {{"page-ranges", "1-2"}, {"outputorder", "reverse"}}, "-dFirstPage=2", 0,
         PrepareStage::PageSelection, PrepareStage::PageSelection, "@",
         "command failed (exit status 1): gs -dSAFER  -dFirstPage=2", ""},
        {"page-set without a page count", {{"page-set", "odd"}}, "", 1 << 8, PrepareStage::PageSelection,
         PrepareStage::PageSelection, "@",
         "ALERT: alert qvback [HNV] page count unreadable (exit status 1): pdfinfo @ | grep Pages:", ""},
        {"a failed selection stops before the scaling", {{"page-ranges", "1,3"}, {"qvsf", "50"}}, "-dFirstPage=3", 0,
         PrepareStage::PageSelection, PrepareStage::PageSelection, "@", "command failed (exit status 1)", "sfcall"},
        {"shrink", {{"qvsf", "50"}}, "BeginPage", 0, PrepareStage::Scaling, PrepareStage::Scaling, "@",
         "ALERT: alert qvback [HNV] command failed (exit status 1): gs -dSAFER -q -sDEVICE=pdfwrite", ""},
        {"a poster tile", {{"qvsf", "200"}}, "BeginPage", 0, PrepareStage::Scaling, PrepareStage::Scaling, "@",
         "ALERT: alert qvback [HNV] command failed (exit status 1): gs -dSAFER -q -sDEVICE=pdfwrite", ""},
        // The recorder writes no "%d" tiles: nothing to join is a failure too.
        {"poster tiles that wrote nothing", {{"qvsf", "200"}}, "", 0, PrepareStage::Scaling, PrepareStage::Scaling,
         "@", "ALERT: alert qvback [HNV] 没有可合并的分块文件 ", ""},
        // Without the pages' sizes no tile is cut and no join names files
        // nobody wrote.
        {"a poster without a page count", {{"qvsf", "300"}}, "", 1 << 8, PrepareStage::Scaling,
         PrepareStage::Scaling, "@", "ALERT: alert qvback [HNV] poster: page sizes unreadable, document unchanged: @",
         "BeginPage"},
        {"a later stage still runs", {{"topicture", "yes"}, {"qvsf", "50"}}, "pdfimage8", 0, PrepareStage::Picture,
         PrepareStage::None, "@1", "ALERT: alert qvback [HNV] sfcall: gs -dSAFER -q", ""},
        {"a document neither pdfinfo nor Ghostscript can read", {{"page-ranges", "1,3"}, {"qvsf", "50"}}, "-o @_pdf",
         0, PrepareStage::Document, PrepareStage::Document, "@",
         "ALERT: alert qvback [HNV] the document cannot be printed: it is not a printable document (exit status 1): "
         "gs -dSAFER -q -sDEVICE=pdfwrite -dAutoRotatePages=/None -o @_pdf @",
         "bmpcall", 3, 1 << 8},
        {"more Ghostscript runs than allowed", {{"page-set", "all"}, {"outputorder", "reverse"}}, "", 0,
         PrepareStage::PageSelection, PrepareStage::PageSelection, "@",
         "ALERT: alert qvback [HNV] the page selection would need 10001 Ghostscript runs, more than 10000; the job "
         "is not printed",
         "-dFirstPage", 10000},
        {"a poster of more runs than allowed", {{"qvsf", "1000"}}, "", 0, PrepareStage::Scaling, PrepareStage::Scaling,
         "@", "ALERT: alert qvback [HNV] the poster would need 10201 Ghostscript runs, more than 10000", "BeginPage",
         102},
    };
    // Each row gets a fresh spool file and recorder, so no commands carry over.
    for (const auto& row : rows) {
        std::string dir = qvtest::make_temp_dir("fail") + "/42";
        ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
        std::string spool = dir + "/42";
        qvtest::write_file(spool, "x");
        preptest::Recorder rec;
        rec.pages = row.pages;
        // The fragment is expanded so that fragments such as "-o @1 -f" match the spool-based
        // output name.
        rec.fail_on = expand(row.fail_on, spool);
        rec.capture_status = row.capture_status;
        rec.check_status = row.check_status;
        // Alternating page sizes: every page is a layout of its own.
        for (long p = 1; row.options.count("qvsf") && p <= row.pages; ++p)
            rec.page_sizes.push_back(p % 2 ? "595 x 842" : "842 x 595");
        OptionMap options = row.options;
        std::string path = spool;
        qvtest::OutputCapture log;
        const PrepareResult result = prepare_document(read_job_settings(options), path);
        const std::string text = log.err();
        EXPECT_EQ(row.failed, result.failed) << row.name;
        EXPECT_EQ(row.stopped, result.stopped) << row.name;
        // Every row fails, and sendable() must hold exactly when no stage stopped the pipeline.
        EXPECT_FALSE(result.ok()) << row.name;
        EXPECT_EQ(row.stopped == PrepareStage::None, result.sendable()) << row.name;
        EXPECT_EQ(expand(row.final_path, spool), path) << row.name;
        // absent is checked in the log and in every recorded command. For example, "sfcall"
        // missing from both proves that scaling never ran after a failed selection.
        EXPECT_NE(std::string::npos, text.find(expand(row.cause, spool))) << row.name << "\n" << text;
        if (!row.absent.empty()) {
            EXPECT_EQ(std::string::npos, text.find(row.absent)) << row.name << "\n" << text;
            for (const auto& c : rec.commands) EXPECT_EQ(std::string::npos, c.find(row.absent)) << row.name;
        }
    }
}

// Shrinking and posters lay every page out on its own size as shown: a
// landscape page, a page turned by its /Rotate, a size the PPD does not
// give. Pages the size of the sheet keep the numbers they always had; runs
// of pages of another size are scaled on their own and joined.
TEST(PrepareScaling, EachPageIsLaidOutOnItsOwnSize) {
    // This is an A4 sheet in points, as the PPD page size options give it.
    const OptionMap a4{{"pagesize.width", "595.000000"}, {"pagesize.length", "842.000000"}};
    // base is copied, so each row gets its own map with qvsf set.
    auto with = [](OptionMap base, const std::string& sf) {
        base["qvsf"] = sf;
        return base;
    };
    // This is the BeginPage prefix for qvsf 50. Each shrink clips to the page's own shown size,
    // and a landscape 842 x 595 page gets 842×0.5/2/0.5 = 421 and 297.5. A 200 poster makes 2 by 2
    // tiles shifted by half a page, e.g. -421 and -297.5 for landscape.
    const std::string half = "/BeginPage{0.500000 0.500000 scale ";
    struct Row {
        const char* name;
        OptionMap options;
        std::string size;
        int rot;
        std::vector<std::string> sizes;     // per page, when they differ
        std::vector<std::string> expected;  // the run commands, '@' the spool file
    } rows[] = {
        {"landscape page shrunk on an A4 sheet", with(a4, "50"), "842 x 595", 0, {},
         {kShrink + "@1 -c \"<<" + half + "421.000000 297.500000 translate 0 0 842.000000 595.000000 rectclip}>> setpagedevice\" -f @"}},
        {"portrait page turned a quarter", with(a4, "50"), "595 x 842", 90, {},
         {kShrink + "@1 -c \"<<" + half + "421.000000 297.500000 translate 0 0 842.000000 595.000000 rectclip}>> setpagedevice\" -f @"}},
        {"A4 as pdfinfo measures it keeps the sheet's numbers", with(a4, "50"), "595.276 x 841.89", 0, {},
         {kShrink + "@1 -c \"<<" + half + "297.500000 421.000000 translate 0 0 595.000000 842.000000 rectclip}>> setpagedevice\" -f @"}},
        {"a size the PPD lacks", with({}, "50"), "612 x 792", 0, {},
         {kShrink + "@1 -c \"<<" + half + "306.000000 396.000000 translate 0 0 612.000000 792.000000 rectclip}>> setpagedevice\" -f @"}},
        {"pages of two sizes are shrunk apart and joined", with(a4, "50"), "842 x 595", 0,
         {"595 x 842", "842 x 595", "842 x 595"},
         {kScale + " -dFirstPage=1 -dLastPage=1 -o @_s1 -c \"<<" + half +
              "297.500000 421.000000 translate 0 0 595.000000 842.000000 rectclip}>> setpagedevice\" -f @",
          kScale + " -dFirstPage=2 -dLastPage=3 -o @_s2 -c \"<<" + half +
              "421.000000 297.500000 translate 0 0 842.000000 595.000000 rectclip}>> setpagedevice\" -f @",
          join("@1", "@_s1 @_s2")}},
        {"landscape poster", with(a4, "200"), "842 x 595", 0, {},
         {kShrink + "@1%d -c \"<</BeginPage{2 2 scale 0.000000 -297.500000 translate}>> setpagedevice\" -f @",
          kShrink + "@2%d -c \"<</BeginPage{2 2 scale -421.000000 -297.500000 translate}>> setpagedevice\" -f @",
          kShrink + "@3%d -c \"<</BeginPage{2 2 scale 0.000000 0.000000 translate}>> setpagedevice\" -f @",
          kShrink + "@4%d -c \"<</BeginPage{2 2 scale -421.000000 0.000000 translate}>> setpagedevice\" -f @"}},
        {"poster on a size the PPD lacks", with({}, "200"), "595 x 842", 0, {},
         {kShrink + "@1%d -c \"<</BeginPage{2 2 scale 0.000000 -421.000000 translate}>> setpagedevice\" -f @",
          kShrink + "@2%d -c \"<</BeginPage{2 2 scale -297.500000 -421.000000 translate}>> setpagedevice\" -f @",
          kShrink + "@3%d -c \"<</BeginPage{2 2 scale 0.000000 0.000000 translate}>> setpagedevice\" -f @",
          kShrink + "@4%d -c \"<</BeginPage{2 2 scale -297.500000 0.000000 translate}>> setpagedevice\" -f @"}},
        {"poster of pages of two sizes", with(a4, "150"), "595 x 842", 0, {"595 x 842", "842 x 595"},
         {kScale + " -dFirstPage=1 -dLastPage=1 -o @1_r1_%d -c \"<</BeginPage{1 1 scale 0.000000 0.000000 "
                   "translate}>> setpagedevice\" -f @",
          kScale + " -dFirstPage=2 -dLastPage=2 -o @1_r2_%d -c \"<</BeginPage{1 1 scale 0.000000 0.000000 "
                   "translate}>> setpagedevice\" -f @"}},
    };
    for (const auto& row : rows) {
        std::string dir = qvtest::make_temp_dir("lay") + "/42";
        ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
        const std::string spool = dir + "/42";
        qvtest::write_file(spool, "x");
        preptest::Recorder rec;
        // A row without per-page sizes is a single page of row.size.
        rec.pages = row.sizes.empty() ? 1 : static_cast<long>(row.sizes.size());
        rec.size = row.size;
        rec.rot = row.rot;
        rec.page_sizes = row.sizes;
        OptionMap options = row.options;
        std::string path = spool;
        qvtest::OutputCapture log;
        prepare_document(read_job_settings(options), path);
        log.finish();
        std::vector<std::string> runs;
        // Only run commands are compared. Captures and any pdfunite run are left out, so rows list
        // only the Ghostscript work.
        for (const auto& c : rec.commands)
            if (c.rfind("run ", 0) == 0 && c.rfind("run pdfunite ", 0) != 0) runs.push_back(c);
        std::vector<std::string> expected;
        for (const auto& e : row.expected) expected.push_back(expand(e, spool));
        EXPECT_EQ(expected, runs) << row.name;
    }
}

// Every page's box from pdfinfo, also when the reader keeps only the start
// of each answer: the pages read whole count, and pdfinfo is asked again
// from the first page missing. Lines before pdfinfo's own "Pages:" line are
// the document's metadata and never count.
TEST(PrepareInspection, PageBoxesFromShortAnswers) {
    // This records every capture command text so the test can check where each re-ask starts.
    std::vector<std::string> asked;
    qvcmd::set_command_runner([](const qvcmd::Command&) { return 0; },
                               [&asked](const qvcmd::Command& command) -> Captured {
                                   const std::string& c = command.text();
                                   asked.push_back(c);
                                   // "pdfinfo -f " is 11 characters, so atol reads the first page
                                   // the reader asked for.
                                   const long first = atol(c.c_str() + 11);
                                   // The Title line and a "Page 9 size" line come before "Pages:".
                                   // They stand for metadata and must not be taken as page 9's
                                   // box.
                                   std::string out = "Title:          x\nPage    9 size:  10 x 10 pts\n"
                                                     "Pages:          9\n";
                                   for (long p = first; p <= 9; ++p) {
                                       char line[96];
                                       // Page 7 is landscape and page 9 is turned by 90. Each page
                                       // has a size line and a rot line.
                                       snprintf(line, sizeof line, "Page %4ld size:  %s pts\nPage %4ld rot:   %d\n",
                                                p, p == 7 ? "842 x 595" : "595.276 x 841.89", p, p == 9 ? 90 : 0);
                                       out += line;
                                   }
                                   // Each answer is cut to 150 characters. The header is 65
                                   // characters and each page block 57, so the first answer holds
                                   // page 1 whole and breaks inside page 2. That is why the second
                                   // request starts at "-f 2".
                                   return Captured(out.substr(0, 150));
                               });
    std::vector<qvprep::PageBox> boxes;
    qvtest::OutputCapture quiet;
    // The capture runner is put back to its default right after the call, and boxes are checked
    // for all nine pages.
    ASSERT_TRUE(qvprep::page_boxes("/x/doc", 9, &boxes));
    quiet.finish();
    qvcmd::set_command_runner(nullptr, nullptr);
    ASSERT_EQ(9u, boxes.size());
    for (size_t k = 0; k < boxes.size(); ++k) {
        const bool wide = k == 6;
        EXPECT_NEAR(wide ? 842 : 595.276, boxes[k].width, 0.001) << k + 1;
        EXPECT_NEAR(wide ? 595 : 841.89, boxes[k].height, 0.001) << k + 1;
        EXPECT_EQ(k == 8 ? 90 : 0, boxes[k].rotate) << k + 1;
    }
    // With rotate 90 the shown width of page 9 is its height, 841.89.
    EXPECT_NEAR(841.89, boxes[8].shown_width(), 0.001);
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ("pdfinfo -f 1 -l 9 /x/doc | grep Page", asked[0]);
    EXPECT_EQ("pdfinfo -f 2 -l 9 /x/doc | grep Page", asked[1]);
}

// Every stage that succeeds reports so.
TEST(PrepareFailures, SucceedingStagesReportNoFailure) {
    // All four kinds of stage run here: picture, landscape detection, selection and shrink.
    std::string dir = qvtest::make_temp_dir("ok") + "/42";
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
    std::string spool = dir + "/42";
    qvtest::write_file(spool, "x");
    preptest::Recorder rec;
    rec.pages = 3;
    OptionMap options{{"topicture", "yes"}, {"duplex", "None"}, {"page-ranges", "1,3"}, {"qvsf", "50"},
                      {"pagesize.width", "595"}, {"pagesize.length", "842"}};
    std::string path = spool;
    qvtest::OutputCapture log;
    const PrepareResult result = prepare_document(read_job_settings(options), path);
    log.finish();
    EXPECT_TRUE(result.ok()) << prepare_stage_name(result.failed);
    // Picture conversion gives _1, the joined selection _11 and the shrink _111, as in the worked
    // example of the table.
    EXPECT_EQ(spool + "_111", path);
}

// Landscape detection reads pdfinfo's first page size and reports what it
// found; it does not run when the job already said "nolandscape", nor
// without a duplex setting.
TEST(PrepareDetection, LandscapeMarker) {
    // captures is 3 when detection runs and 0 when it is skipped. The square 612 x 612 counts as
    // landscape. A nolandscape key skips detection even with the value "false".
    struct Row {
        OptionMap options;
        std::string size;
        int rot;
        bool expected;
        size_t captures;  // the document check, the size and the turn
    } rows[] = {
        {{{"duplex", "None"}}, "842 x 595", 0, true, 3},
        {{{"duplex", "DuplexNoTumble"}}, "595.276 x 841.89", 0, false, 3},
        {{{"duplex", "None"}}, "612 x 612", 0, true, 3},
        // A portrait page turned a quarter is shown landscape, and the
        // other way round.
        {{{"duplex", "None"}}, "595 x 842", 90, true, 3},
        {{{"duplex", "None"}}, "595 x 842", 270, true, 3},
        {{{"duplex", "None"}}, "842 x 595", 90, false, 3},
        {{{"duplex", "None"}}, "595 x 842", 180, false, 3},
        {{{"duplex", "None"}, {"nolandscape", "false"}}, "842 x 595", 0, false, 0},
        {{}, "842 x 595", 0, false, 0},
    };
    std::string dir = qvtest::make_temp_dir("land");
    for (auto& row : rows) {
        preptest::Recorder rec;
        rec.size = row.size;
        rec.rot = row.rot;
        // The file is never created; the recorder answers the size and turn queries regardless.
        std::string path = dir + "/doc";
        qvtest::OutputCapture quiet;
        // The copy checks that prepare_document leaves the job's option map unchanged.
        const OptionMap before = row.options;
        const PrepareResult result = prepare_document(read_job_settings(row.options), path);
        EXPECT_EQ(row.expected, result.landscape) << row.size << " rot " << row.rot;
        EXPECT_EQ(before, row.options) << "the options stay as the job gave them";
        EXPECT_EQ(row.captures, rec.commands.size());
        EXPECT_EQ(dir + "/doc", path);
    }
}

// Metadata that mentions the field names must not be taken for pdfinfo's
// own lines.
TEST(PrepareDetection, MetadataLinesAreNotTheAnswer) {
    // filter() is the grep pattern of a capture. Both answers carry a metadata line that mentions
    // the field name before the real line.
    qvcmd::set_command_runner([](const qvcmd::Command&) { return 0; },
                               [](const qvcmd::Command& c) -> std::string {
                                   if (c.filter() == "Pages:")
                                       return "Title:          Pages: 99\nPages:          2\n";
                                   return "Subject:        Page size: 900 x 10\nPage size:      595 x 842 pts\n";
                               });
    qvtest::OutputCapture quiet;
    // The result "1," shows that the 2 on the real "Pages:" line was read. The 99 in the Title
    // line would give a longer list.
    EXPECT_EQ("1,", getpages("/x/doc", 1));
    // The real page size, 595 x 842, is portrait. The metadata's 900 x 10 would have read as
    // landscape.
    EXPECT_FALSE(is_nolandscape("/x/doc"));
    qvcmd::set_command_runner(nullptr, nullptr);
}

// Page-list items that are not page numbers never reach a command, and the
// good items around them still do.
TEST(PrepareInjection, HostileItemsNeverReachTheShell) {
    // Each item is followed by ",2", so page 2 must still be cut. "0" and "1234567890" fail as
    // numbers outside the nine pages.
    const char* hostile[] = {"1;touch /tmp/m", "$(touch m)", "`touch m`", "1'", "\"2\"", "2 3", "1-2;x",
                             "1--3", "a-3", "3-b", "1\ntouch m", "0", "1234567890", "+2"};
    std::string dir = qvtest::make_temp_dir("inj");
    for (bool reverse : {false, true}) {
        for (const char* item : hostile) {
            preptest::Recorder rec;
            rec.pages = 9;
            std::string path = dir + "/doc";
            std::string list = std::string(item) + ",2";
            qvtest::OutputCapture log;
            if (reverse)
                set_page_ranges_reverse(list, path);
            else
                set_page_ranges(list, path);
            std::string text = log.err();
            // commands[1] is the cut of page 2, after the first query. The forward list has no
            // join for a single range, and the reverse one joins even one page, hence 2 or 3
            // commands.
            ASSERT_GE(rec.commands.size(), 2u) << item;
            EXPECT_EQ(expand(cut("2", "2", "@_2"), dir + "/doc"), rec.commands[1]) << item;
            EXPECT_EQ(reverse ? 3u : 2u, rec.commands.size()) << item;
            EXPECT_NE(std::string::npos, text.find("忽略")) << item;
            for (const auto& line : qvtest::split_lines(text)) EXPECT_EQ(0u, line.rfind("ALERT: ", 0)) << line;
        }
    }
}

// The three files plus the subdirectory make four entries in the directory holding "a". A path
// with no slash or a missing directory counts 0.
TEST(PrepareFiles, GetFileCountsCountsDirectoryEntries) {
    std::string dir = qvtest::make_temp_dir("count");
    for (const char* name : {"a", "b", "c"}) qvtest::write_file(dir + "/" + name, "x");
    ASSERT_EQ(0, system(("mkdir '" + dir + "/sub'").c_str()));
    qvtest::OutputCapture log;
    EXPECT_EQ(4, get_file_counts(dir + "/a"));
    EXPECT_EQ(0, get_file_counts("no-slash"));
    EXPECT_EQ(0, get_file_counts(dir + "/missing/x"));
    std::string text = log.err();
    EXPECT_NE(std::string::npos, text.find("ALERT: alert qvback [HNV] file_fold: " + dir + "\n"));
}

// What runs is the argument vector; what the log shows is its text. The
// two must agree: a shell given the logged line (its filter aside) splits
// it into exactly the words that ran, whatever the job's directory holds.
TEST(PrepareCommands, LoggedLinesAreTheWordsThatRan) {
    // The directory name holds shell metacharacters, quotes and percent signs, so any difference
    // between the logged text and the argument vector shows up as a different word split.
    const std::string dir = qvtest::make_temp_dir("words") + "/job ;$(touch M) `id` 'q' \"d\" %d 100%";
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
    const std::string spool = dir + "/42";
    qvtest::write_file(spool, "x");
    // The three option sets together cover picture conversion, selection, shrink, landscape
    // detection, resolution, reverse page-set and poster tiling.
    const OptionMap option_sets[] = {
        {{"topicture", "yes"}, {"page-ranges", "1,3"}, {"qvsf", "50"}, {"duplex", "None"},
         {"pagesize.width", "595"}, {"pagesize.length", "842"}},
        {{"topicture", "no"}, {"resolution", "150dpi"}, {"page-set", "even"}, {"outputorder", "reverse"}},
        {{"qvsf", "200"}, {"pagesize.width", "595"}, {"pagesize.length", "842"}},
    };
    size_t checked = 0;
    for (const auto& options : option_sets) {
        preptest::Recorder rec;
        rec.pages = 4;
        std::string path = spool;
        {
            qvtest::OutputCapture quiet;
            prepare_document(read_job_settings(options), path);
        }
        ASSERT_FALSE(rec.seen.empty());
        for (const auto& command : rec.seen) {
            std::string text = command.text();
            // The filter is dropped at the last " | grep " because only the part before it is the
            // argument vector.
            if (!command.filter().empty()) text = text.substr(0, text.rfind(" | grep "));
            std::string words;
            // "set --" makes the shell split the logged line into positional parameters. Each one
            // is then printed ending in a NUL, so words that contain blanks stay whole.
            FILE* shell = popen(("set -- " + text + "; for a; do printf '%s\\0' \"$a\"; done").c_str(), "r");
            ASSERT_NE(shell, nullptr);
            char buf[4096];
            for (size_t n; (n = fread(buf, 1, sizeof buf, shell)) > 0;) words.append(buf, n);
            pclose(shell);
            std::vector<std::string> split;
            // This splits the shell's output at each NUL into the words it produced.
            for (size_t at = 0; at < words.size();) {
                const size_t end = words.find('\0', at);
                split.push_back(words.substr(at, end - at));
                at = end + 1;
            }
            EXPECT_EQ(command.argv(), split) << command.text();
            ++checked;
        }
    }
    // At least 15 recorded commands must have been compared across the three sets.
    EXPECT_GE(checked, 15u);
}

}  // namespace
