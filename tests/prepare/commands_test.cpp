// The preparation pipeline's decisions and command lines, with the shell
// replaced by a recorder: which stages run for which options, in which
// order, with which derived file names, and that option text that is not a
// page list never reaches a command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output.h"
#include "prepare/prepare.h"
#include "prepare_test_util.h"
#include "process.h"

namespace {

const std::string kShrink =
    "run gs -q -sDEVICE=pdfwrite -dCompatibilityLevel=\"1.6\" -dSubsetFonts=true -dEmbedAllFonts=true  -o ";
const std::string kPages = "capture pdfinfo @ | grep Pages:";

std::string cut(const std::string& first, const std::string& last, const std::string& out,
                const std::string& in = "@") {
    return "run gs -dSAFER  -dFirstPage=" + first + " -dLastPage=" + last + " -sDEVICE=pdfwrite -o " + out +
           " -f " + in;
}

struct Case {
    const char* name;
    OptionMap options;
    long pages;                         // what pdfinfo reports; -1: nothing
    std::vector<std::string> expected;  // '@' stands for the spool file
    std::string final_path;
    std::string log_present;  // a line fragment the log must hold ("" = none)
    std::string log_absent;   // a fragment it must not hold ("" = none)
};

std::string expand(std::string text, const std::string& path) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, path);
    return text;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"no options", {}, 5, {}, "@", "", "bmpcall"},
        {"worked example: picture, pages 1 and 3, shrink 90",
         {{"topicture", "yes"}, {"page-ranges", "1,3"}, {"qvsf", "90"},
          {"pagesize.width", "595.000000"}, {"pagesize.length", "842.000000"}},
         4,
         {"run gs -sDEVICE=pdfimage8 -sCompression=JPEG -o @_1 @", "capture pdfinfo @_1 | grep Pages:",
          cut("1", "1", "@_1_1", "@_1"), cut("3", "3", "@_1_3", "@_1"),
          "run gs -q -sDEVICE=pdfwrite -o @_11 -f  @_1_1 @_1_3",
          kShrink + "@_111 -c \"<</BeginPage{0.900000 0.900000 scale 33.055556 46.777778 translate}>> "
                    "setpagedevice\" -f @_11"},
         "@_111", "ALERT: alert qvback [topicture]  gs -sDEVICE=pdfimage8 -sCompression=JPEG -o @_1 @", ""},
        {"colour models pick the colour device",
         {{"topicture", "1"}, {"colormodel", "RGB"}},
         1,
         {"run gs -sDEVICE=pdfimage24 -sCompression=JPEG -o @_1 @"},
         "@_1", "", ""},
        {"topicture no with a resolution re-distils",
         {{"topicture", "no"}, {"resolution", "300dpi"}},
         1,
         {"run gs -sDEVICE=pdfwrite -dPDFSETTINGS=/prepress -o @1 @"},
         "@1", "ALERT: alert qvback [HNV] 300dpi ", ""},
        {"resolution without topicture does nothing", {{"resolution", "600dpi"}}, 1, {}, "@", "", ""},
        {"resolution after picture conversion does nothing",
         {{"topicture", "yes"}, {"resolution", "72dpi"}, {"colormodel", "Color"}},
         1,
         {"run gs -sDEVICE=pdfimage24 -sCompression=JPEG -o @_1 @"},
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
         {kPages, cut("2", "2", "@_2")},
         "@_2", "", "getpages"},
        {"a single range is not joined",
         {{"page-ranges", "2-4"}},
         5,
         {kPages, cut("2", "4", "@_2-4")},
         "@_2-4", "", ""},
        {"outputorder reverse alone keeps the order", {{"outputorder", "reverse"}}, 5, {}, "@", "", ""},
        {"page-set odd in document order",
         {{"page-set", "odd"}},
         5,
         {kPages, kPages, cut("1", "1", "@_1"), cut("3", "3", "@_3"), cut("5", "5", "@_5"),
          "run gs -q -sDEVICE=pdfwrite -o @1 -f  @_1 @_3 @_5"},
         "@1", "ALERT: alert  [HNV] 离开getpages函数 1,3,5,", ""},
        {"page-set even on one page skips the selection", {{"page-set", "even"}}, 1, {kPages}, "@", "", "bmpcall"},
        {"page-set with unreadable document skips the selection", {{"page-set", "even"}}, -1, {kPages}, "@", "", ""},
        {"trailing comma makes no empty item",
         {{"page-ranges", "1,3,"}},
         5,
         {kPages, cut("1", "1", "@_1"), cut("3", "3", "@_3"), "run gs -q -sDEVICE=pdfwrite -o @1 -f  @_1 @_3"},
         "@1", "", "忽略"},
        {"an empty item is skipped",
         {{"page-ranges", "1,,3"}},
         5,
         {kPages, cut("1", "1", "@_1"), cut("3", "3", "@_3"), "run gs -q -sDEVICE=pdfwrite -o @1 -f  @_1 @_3"},
         "@1", "ALERT: alert  [set_page_ranges]] ：忽略无效的页码 ", ""},
        {"reverse cuts every page and joins last first",
         {{"page-ranges", "1-3,7"}, {"outputorder", "reverse"}},
         9,
         {kPages, cut("1", "1", "@_1"), cut("2", "2", "@_2"), cut("3", "3", "@_3"), cut("7", "7", "@_7"),
          "run gs -q -sDEVICE=pdfwrite -o @1 -f  @_7 @_3 @_2 @_1"},
         "@1", "bmpcall= gs -q -sDEVICE=pdfwrite -o @1 -f  @_7 @_3 @_2 @_1", ""},
        {"reverse of one page still joins",
         {{"page-ranges", "2"}, {"outputorder", "reverse"}},
         3,
         {kPages, cut("2", "2", "@_2"), "run gs -q -sDEVICE=pdfwrite -o @1 -f  @_2"},
         "@1", "", ""},
        {"reverse page-set even",
         {{"page-set", "even"}, {"outputorder", "reverse"}},
         4,
         {kPages, kPages, cut("2", "2", "@_2"), cut("4", "4", "@_4"),
          "run gs -q -sDEVICE=pdfwrite -o @1 -f  @_4 @_2"},
         "@1", "", ""},
        {"open range end reads as the last page",
         {{"page-ranges", "3-"}},
         5,
         {kPages, cut("3", "5", "@_3-")},
         "@_3-", "", ""},
        {"open range ends in reverse",
         {{"page-ranges", "-2,4-"}, {"outputorder", "reverse"}},
         5,
         {kPages, cut("1", "1", "@_1"), cut("2", "2", "@_2"), cut("4", "4", "@_4"), cut("5", "5", "@_5"),
          "run gs -q -sDEVICE=pdfwrite -o @1 -f  @_5 @_4 @_2 @_1"},
         "@1", "", ""},
        {"open range end with unreadable page count is skipped",
         {{"page-ranges", "3-,1"}, {"outputorder", "reverse"}},
         -1,
         {kPages, cut("1", "1", "@_1"), "run gs -q -sDEVICE=pdfwrite -o @1 -f  @_1"},
         "@1", "ALERT: alert  [set_page_ranges]] ：无法读取文档页数，忽略 3-", ""},
        {"closed range with unreadable page count in reverse is skipped",
         {{"page-ranges", "2-999999999,1"}, {"outputorder", "reverse"}},
         -1,
         {kPages, cut("1", "1", "@_1"), "run gs -q -sDEVICE=pdfwrite -o @1 -f  @_1"},
         "@1", "ALERT: alert  [set_page_ranges]] ：无法读取文档页数，忽略 2-999999999", ""},
        {"only ranges with unreadable page count in reverse leave the document",
         {{"page-ranges", "-2,1-3"}, {"outputorder", "reverse"}},
         -1,
         {kPages},
         "@", "没有可打印的页码，文件不变", "bmpcall"},
        {"reverse range past the end stops at the last page",
         {{"page-ranges", "4-99999"}, {"outputorder", "reverse"}},
         5,
         {kPages, cut("4", "4", "@_4"), cut("5", "5", "@_5"), "run gs -q -sDEVICE=pdfwrite -o @1 -f  @_5 @_4"},
         "@1", "", ""},
        {"pages outside the document and backward ranges make no blank sheets",
         {{"page-ranges", "9,4-2,2"}},
         5,
         {kPages, cut("2", "2", "@_2")},
         "@_2", "页码超出文档页数，忽略 9", ""},
        {"nothing valid leaves the document",
         {{"page-ranges", "x,0"}},
         5,
         {},
         "@", "没有可打印的页码，文件不变", "bmpcall"},
        {"blanks around numbers are allowed",
         {{"page-ranges", "1, 3 - 4"}},
         5,
         {kPages, cut("1", "1", "@_1"), cut("3", "4", "@_3-4"), "run gs -q -sDEVICE=pdfwrite -o @1 -f  @_1 @_3-4"},
         "@1", "", ""},
    };
    return all;
}

class PipelineTable : public ::testing::TestWithParam<size_t> {};

TEST_P(PipelineTable, StagesAndCommands) {
    const Case& c = cases()[GetParam()];
    std::string dir = qvtest::make_temp_dir("prep") + "/42";
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
    std::string spool = dir + "/42";
    qvtest::write_file(spool, "x");

    preptest::Recorder rec;
    rec.pages = c.pages;
    OptionMap options = c.options;
    std::string path = spool;
    qvtest::OutputCapture log;
    prepare_document(options, path);
    std::string text = log.err();

    std::vector<std::string> expected;
    for (const auto& e : c.expected) expected.push_back(expand(e, spool));
    EXPECT_EQ(expected, rec.commands) << c.name;
    EXPECT_EQ(expand(c.final_path, spool), path) << c.name;
    if (!c.log_present.empty()) {
        EXPECT_NE(std::string::npos, text.find(expand(c.log_present, spool))) << c.name << "\n" << text;
    }
    if (!c.log_absent.empty()) {
        EXPECT_EQ(std::string::npos, text.find(c.log_absent)) << c.name << "\n" << text;
    }
    for (const auto& line : qvtest::split_lines(text)) EXPECT_EQ(0u, line.rfind("ALERT: ", 0)) << line;
}

INSTANTIATE_TEST_SUITE_P(Options, PipelineTable, ::testing::Range<size_t>(0, cases().size()));

// A stage whose program fails reports itself, logs the program's status
// with its own tag, and leaves the working path on the document it was
// given; the stages after it still run.
TEST(PrepareFailures, FailedStageIsReportedAndThePathStays) {
    struct Row {
        const char* name;
        OptionMap options;
        std::string fail_on;      // a run command containing this fails
        int capture_status;       // of every pdfinfo capture
        PrepareStage failed;
        std::string final_path;   // '@' stands for the spool file
        std::string cause;        // a line the log must hold
    } rows[] = {
        {"image conversion", {{"topicture", "yes"}}, "pdfimage8", 0, PrepareStage::Picture, "@",
         "ALERT: alert qvback [topicture]  command failed (exit status 1): gs -sDEVICE=pdfimage8"},
        {"landscape detection", {{"duplex", "None"}}, "", 1 << 8, PrepareStage::Landscape, "@",
         "ALERT: alert qvback [HNV] page size unreadable (exit status 1): pdfinfo @ | grep 'Page size:'"},
        {"resolution", {{"topicture", "no"}, {"resolution", "300dpi"}}, "PDFSETTINGS", 0, PrepareStage::Resolution,
         "@", "ALERT: alert qvback [HNV] command failed (exit status 1): gs -sDEVICE=pdfwrite -dPDFSETTINGS"},
        {"one cut of two", {{"page-ranges", "1,3"}}, "-dFirstPage=3", 0, PrepareStage::PageSelection, "@",
         "ALERT: alert  [set_page_ranges]] command failed (exit status 1): gs -dSAFER  -dFirstPage=3"},
        {"the join", {{"page-ranges", "1,3"}}, "-o @1 -f", 0, PrepareStage::PageSelection, "@",
         "ALERT: alert  [set_page_ranges]] command failed (exit status 1): gs -q -sDEVICE=pdfwrite -o @1"},
        {"a cut in reverse order", {{"page-ranges", "1-2"}, {"outputorder", "reverse"}}, "-dFirstPage=2", 0,
         PrepareStage::PageSelection, "@", "command failed (exit status 1): gs -dSAFER  -dFirstPage=2"},
        {"page-set without a page count", {{"page-set", "odd"}}, "", 1 << 8, PrepareStage::PageSelection, "@",
         "ALERT: alert qvback [HNV] page count unreadable (exit status 1): pdfinfo @ | grep Pages:"},
        {"shrink", {{"qvsf", "50"}}, "BeginPage", 0, PrepareStage::Scaling, "@",
         "ALERT: alert qvback [HNV] command failed (exit status 1): gs -q -sDEVICE=pdfwrite"},
        {"a poster tile", {{"qvsf", "200"}}, "BeginPage", 0, PrepareStage::Scaling, "@",
         "ALERT: alert qvback [HNV] command failed (exit status 1): gs -q -sDEVICE=pdfwrite"},
        // The recorder writes no "%d" tiles: nothing to join is a failure too.
        {"poster tiles that wrote nothing", {{"qvsf", "200"}}, "", 0, PrepareStage::Scaling, "@",
         "ALERT: alert qvback [HNV] 没有可合并的分块文件 "},
        {"a later stage still runs", {{"topicture", "yes"}, {"qvsf", "50"}}, "pdfimage8", 0, PrepareStage::Picture,
         "@1", "ALERT: alert qvback [HNV] sfcall: gs -q"},
    };
    for (const auto& row : rows) {
        std::string dir = qvtest::make_temp_dir("fail") + "/42";
        ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
        std::string spool = dir + "/42";
        qvtest::write_file(spool, "x");
        preptest::Recorder rec;
        rec.pages = 3;
        rec.fail_on = expand(row.fail_on, spool);
        rec.capture_status = row.capture_status;
        OptionMap options = row.options;
        std::string path = spool;
        qvtest::OutputCapture log;
        const PrepareResult result = prepare_document(options, path);
        const std::string text = log.err();
        EXPECT_EQ(row.failed, result.failed) << row.name;
        EXPECT_FALSE(result.ok()) << row.name;
        EXPECT_EQ(expand(row.final_path, spool), path) << row.name;
        EXPECT_NE(std::string::npos, text.find(expand(row.cause, spool))) << row.name << "\n" << text;
    }
}

// Every stage that succeeds reports so.
TEST(PrepareFailures, SucceedingStagesReportNoFailure) {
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
    const PrepareResult result = prepare_document(options, path);
    log.finish();
    EXPECT_TRUE(result.ok()) << prepare_stage_name(result.failed);
    EXPECT_EQ(spool + "_111", path);
}

// Landscape detection reads pdfinfo's first page size and never touches a
// "nolandscape" that came with the job.
TEST(PrepareDetection, LandscapeMarker) {
    struct Row {
        OptionMap options;
        std::string size;
        std::string expected;
        size_t captures;
    } rows[] = {
        {{{"duplex", "None"}}, "842 x 595", "true", 1},
        {{{"duplex", "DuplexNoTumble"}}, "595.276 x 841.89", "", 1},
        {{{"duplex", "None"}}, "612 x 612", "true", 1},
        {{{"duplex", "None"}, {"nolandscape", "false"}}, "842 x 595", "false", 0},
        {{}, "842 x 595", "", 0},
    };
    std::string dir = qvtest::make_temp_dir("land");
    for (auto& row : rows) {
        preptest::Recorder rec;
        rec.size = row.size;
        std::string path = dir + "/doc";
        qvtest::OutputCapture quiet;
        prepare_document(row.options, path);
        EXPECT_EQ(row.expected, row.options["nolandscape"]) << row.size;
        EXPECT_EQ(row.captures, rec.commands.size());
        EXPECT_EQ(dir + "/doc", path);
    }
}

// Metadata that mentions the field names must not be taken for pdfinfo's
// own lines.
TEST(PrepareDetection, MetadataLinesAreNotTheAnswer) {
    qvcmd::set_command_runner([](const std::string&) { return 0; },
                               [](const std::string& c) -> std::string {
                                   if (c.find("Pages:") != std::string::npos)
                                       return "Title:          Pages: 99\nPages:          2\n";
                                   return "Subject:        Page size: 900 x 10\nPage size:      595 x 842 pts\n";
                               });
    qvtest::OutputCapture quiet;
    EXPECT_EQ("1,", getpages("/x/doc", 1));
    EXPECT_FALSE(is_nolandscape("/x/doc"));
    qvcmd::set_command_runner(nullptr, nullptr);
}

// Page-list items that are not page numbers never reach a command, and the
// good items around them still do.
TEST(PrepareInjection, HostileItemsNeverReachTheShell) {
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
            ASSERT_GE(rec.commands.size(), 2u) << item;
            EXPECT_EQ(expand(cut("2", "2", "@_2"), dir + "/doc"), rec.commands[1]) << item;
            EXPECT_EQ(reverse ? 3u : 2u, rec.commands.size()) << item;
            EXPECT_NE(std::string::npos, text.find("忽略")) << item;
            for (const auto& line : qvtest::split_lines(text)) EXPECT_EQ(0u, line.rfind("ALERT: ", 0)) << line;
        }
    }
}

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

}  // namespace
