// The job ticket built from the job's options, with the paper-size probe run
// by the real pdfinfo on PDFs that real Ghostscript made.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/child_process.h"
#include "fixtures.h"
#include "mem_client.h"
#include "output.h"
#include "process.h"

namespace {

using qvtest::MemClient;

// Reads at most 127 bytes into a zeroed buffer, so the last byte is always a terminator, even when
// the name is cut short.
std::string host() {
    char buf[128] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// The last member that every expected ticket must end with: the client version, then this host's
// name, then the closing brace of the object.
std::string client_entry() { return "\"ClientVersion\":\"Linux-QvrMfpPrint V 6.2.10@" + host() + "\"}"; }

// Builds a ticket on an in-memory client that reports `model`. The ticket starts as "stale", so a
// call that never writes it shows up in the result. The default path names a file that does not
// exist. A non-zero return is recorded as a test failure, but the ticket is still returned.
std::string ticket_for(OptionMap opts, const std::string& path = "/nonexistent.pdf", std::string model = "") {
    MemClient c;
    c.mfp_model_type = model;
    std::string ticket = "stale";
    EXPECT_EQ(c.get_print_json_args(read_job_settings(opts), ticket, path), 0);
    return ticket;
}

// One table row: the job's options, the model the client reports (empty in most rows), and the
// ticket text up to the point where client_entry() begins.
struct TicketCase {
    OptionMap options;
    std::string model;
    std::string expected;  // up to the client entry
};

// Each row is compared as exact text, so member order and which members are present are both part
// of what is tested; for example, a row with no colormodel has no ColorMode member at all.
TEST(Ticket, TableOfOptions) {
    // The ending shared by rows that set neither format nor autopaper. Rows that set either one
    // spell out their own ending: tif with autopaper no has no FitToPage member, and pdf with
    // autopaper no has FitToPage false.
    const std::string tail_pdf = "\"FileName\":\"QVDriverProduceFile\",\"FileFormate\":\"pdf\",\"FitToPage\":true,";
    // Worked mappings from the rows: Gray becomes monochrome, and RGB or Color becomes auto.
    // Duplex Other gives double with no DuplexDir. The number-up layouts btlr, lrtb, rlbt and tbrl
    // give reverse_n, z, reverse_z and n. Letter gives auto. Copies "2x" gives 2, and no copies
    // option gives 1. Every row says portrait, whatever pageorientation was.
    const TicketCase cases[] = {
        {{{"print_copies", "2"}, {"colormodel", "Gray"}, {"pagesize", "A4"}, {"inputslot", "Auto"}, {"duplex", "None"}},
         "",
         "{\"Copies\":2,\"ColorMode\":\"monochrome\",\"PaperSize\":\"a4\",\"Orientation\":\"portrait\","
         "\"InputTray\":\"auto\",\"DuplexMode\":\"simple\",\"Collate\":\"group\",\"SpecialMode\":\"none\"," +
             tail_pdf},
        {{{"print_copies", "1"}, {"colormodel", "RGB"}, {"pagesize", "16K"}, {"inputslot", "Tray1"},
          {"duplex", "DuplexNoTumble"}, {"collate", "true"}, {"tonersave", "On"}, {"binding", "Left_Top"},
          {"number-up", "4"}, {"number-up-layout", "btlr"}, {"format", "tif"}, {"autopaper", "no"},
          {"pageorientation", "Landscape"}},
         "",
         "{\"Copies\":1,\"ColorMode\":\"auto\",\"PaperSize\":\"16k\",\"Orientation\":\"portrait\","
         "\"InputTray\":\"tray1\",\"DuplexMode\":\"double\",\"DuplexDir\":\"book\",\"Collate\":\"sort\","
         "\"TonerSave\":\"on\",\"Staple\":\"Left_Top\",\"SpecialMode\":\"multi_shot\",\"NUp\":\"4up\","
         "\"NUpOrder\":\"reverse_n\",\"FileName\":\"QVDriverProduceFile\",\"FileFormate\":\"tif\","},
        // Landscape-shaped pages reverse the binding edge ...
        {{{"print_copies", "1"}, {"pagesize", "A3"}, {"duplex", "DuplexNoTumble"}, {"nolandscape", "ture"},
          {"colormodel", "Color"}},
         "",
         "{\"Copies\":1,\"ColorMode\":\"auto\",\"PaperSize\":\"a3\",\"Orientation\":\"portrait\","
         "\"DuplexMode\":\"double\",\"DuplexDir\":\"tablet\",\"Collate\":\"group\",\"SpecialMode\":\"none\"," +
             tail_pdf},
        // ... except on the one model that turns them itself.
        {{{"print_copies", "1"}, {"pagesize", "A3"}, {"duplex", "DuplexTumble"}, {"nolandscape", "true"}},
         "HLZ-RK4",
         "{\"Copies\":1,\"PaperSize\":\"a3\",\"Orientation\":\"portrait\",\"DuplexMode\":\"double\","
         "\"DuplexDir\":\"tablet\",\"Collate\":\"group\",\"SpecialMode\":\"none\"," +
             tail_pdf},
        {{{"print_copies", "1"}, {"pagesize", "B5"}, {"duplex", "DuplexTumble"}, {"nolandscape", "x"}},
         "",
         "{\"Copies\":1,\"PaperSize\":\"b5\",\"Orientation\":\"portrait\",\"DuplexMode\":\"double\","
         "\"DuplexDir\":\"book\",\"Collate\":\"group\",\"SpecialMode\":\"none\"," +
             tail_pdf},
        {{{"print_copies", "1"}, {"pagesize", "8K"}, {"duplex", "Other"}, {"number-up", "2"}},
         "",
         "{\"Copies\":1,\"PaperSize\":\"8k\",\"Orientation\":\"portrait\",\"DuplexMode\":\"double\","
         "\"Collate\":\"group\",\"SpecialMode\":\"none\"," +
             tail_pdf},
        {{{"print_copies", "3"}, {"pagesize", "Letter"}, {"inputslot", "Tray2"}, {"number-up", "2"},
          {"number-up-layout", "lrtb"}, {"autopaper", "no"}},
         "",
         "{\"Copies\":3,\"PaperSize\":\"auto\",\"Orientation\":\"portrait\",\"InputTray\":\"tray2\","
         "\"Collate\":\"group\",\"SpecialMode\":\"multi_shot\",\"NUp\":\"2up\",\"NUpOrder\":\"z\","
         "\"FileName\":\"QVDriverProduceFile\",\"FileFormate\":\"pdf\",\"FitToPage\":false,"},
        {{{"print_copies", "1"}, {"pagesize", "A5"}, {"number-up", "6"}, {"number-up-layout", "rlbt"}},
         "",
         "{\"Copies\":1,\"PaperSize\":\"a5\",\"Orientation\":\"portrait\",\"Collate\":\"group\","
         "\"SpecialMode\":\"multi_shot\",\"NUp\":\"6up\",\"NUpOrder\":\"reverse_z\"," +
             tail_pdf},
        {{{"print_copies", "1"}, {"pagesize", "B4"}, {"number-up", "9"}, {"number-up-layout", "tbrl"}},
         "",
         "{\"Copies\":1,\"PaperSize\":\"b4\",\"Orientation\":\"portrait\",\"Collate\":\"group\","
         "\"SpecialMode\":\"multi_shot\",\"NUp\":\"9up\",\"NUpOrder\":\"n\"," +
             tail_pdf},
        // A copy count that is not a number still gives a JSON number.
        {{{"print_copies", "2x"}, {"pagesize", "A4"}},
         "",
         "{\"Copies\":2,\"PaperSize\":\"a4\",\"Orientation\":\"portrait\",\"Collate\":\"group\","
         "\"SpecialMode\":\"none\"," +
             tail_pdf},
        {{{"pagesize", "A4"}},
         "",
         "{\"Copies\":1,\"PaperSize\":\"a4\",\"Orientation\":\"portrait\",\"Collate\":\"group\","
         "\"SpecialMode\":\"none\"," +
             tail_pdf},
    };
    // The exact comparison comes first, then a parse; a matching ticket that cJSON cannot read
    // still fails. cJSON_Delete also accepts the null from a failed parse.
    for (const auto& tc : cases) {
        std::string ticket = ticket_for(tc.options, "/nonexistent.pdf", tc.model);
        EXPECT_EQ(ticket, tc.expected + client_entry());
        cJSON* doc = cJSON_Parse(ticket.c_str());
        EXPECT_NE(doc, nullptr) << ticket;
        cJSON_Delete(doc);
    }
}

// The pages arrive laid out: whatever orientation the job asked for, the
// ticket says portrait, and the job's options stay as they were.
TEST(Ticket, OrientationIsAlwaysPortrait) {
    // Covers numeric codes, a name, None and the empty value. The second check compares the
    // caller's option after the ticket is built from read_job_settings.
    for (const char* orientation : {"4", "5", "Landscape", "None", ""}) {
        MemClient c;
        const OptionMap opts{{"pageorientation", orientation}, {"pagesize", "A4"}};
        std::string ticket;
        // The return value is not checked here; only the Orientation member and the untouched
        // options matter.
        c.get_print_json_args(read_job_settings(opts), ticket, "/nonexistent.pdf");
        EXPECT_NE(ticket.find("\"Orientation\":\"portrait\","), std::string::npos) << orientation;
        EXPECT_EQ(opts.at("pageorientation"), orientation);
    }
}

// The values carry a double quote, a backslash, a newline and a control byte. The ticket must
// escape them so that cJSON reads the original characters back. Tray and toner values come back
// lower-cased with those characters intact, while Staple keeps its case.
TEST(Ticket, ValuesWithQuotesAndControlCharactersStayValidJson) {
    OptionMap opts{{"print_copies", "1"}, {"pagesize", "A4"}, {"binding", "Left\"Top\\x"},
                   {"inputslot", "Tray\n1"}, {"tonersave", "On\x01"}};
    std::string ticket = ticket_for(opts);
    // Looks for the escaped form itself: the quote as backslash-quote and the backslash doubled.
    EXPECT_NE(ticket.find("\"Staple\":\"Left\\\"Top\\\\x\","), std::string::npos) << ticket;
    cJSON* doc = cJSON_Parse(ticket.c_str());
    ASSERT_NE(doc, nullptr) << ticket;
    EXPECT_STREQ(cJSON_GetObjectItem(doc, "Staple")->valuestring, "Left\"Top\\x");
    EXPECT_STREQ(cJSON_GetObjectItem(doc, "InputTray")->valuestring, "tray\n1");
    EXPECT_STREQ(cJSON_GetObjectItem(doc, "TonerSave")->valuestring, "on\x01");
    cJSON_Delete(doc);
}

// ---------------------------------------------------------------- the probe

class Probe : public ::testing::Test {
public:
    // Each call makes a fresh temporary directory, so PDFs from successive rows never overwrite
    // each other. A failed Ghostscript run is recorded, but the path is still returned.
    static std::string pdf(int w, int h) {
        std::string path = qvtest::make_temp_dir("pdf") + "/doc.pdf";
        EXPECT_TRUE(qvtest::make_pdf(path, 1, w, h));
        return path;
    }
    // Returns the ticket's PaperSize, or "unparsable" when the ticket is not JSON, so a broken
    // ticket fails the comparison instead of stopping the test.
    static std::string paper(const std::string& ticket) {
        cJSON* doc = cJSON_Parse(ticket.c_str());
        std::string v = doc ? cJSON_GetObjectItem(doc, "PaperSize")->valuestring : "unparsable";
        cJSON_Delete(doc);
        return v;
    }
};

TEST_F(Probe, RealPdfsOfKnownAndUnknownSizes) {
    struct Case {
        int w, h;
        OptionMap opts;
        std::string expected;
    };
    const Case cases[] = {
        {595, 842, {{"print_copies", "1"}}, "a4"},                          // named A4 by pdfinfo
        {842, 595, {{"print_copies", "1"}, {"inputslot", "Auto"}}, "a4"},   // landscape
        {420, 595, {{"print_copies", "1"}, {"inputslot", "Bypass"}}, "a5"}, // named A5
        {612, 792, {{"print_copies", "1"}}, "auto"},                        // letter: no table size
        {600, 850, {{"print_copies", "1"}}, "a4"},                          // unnamed, within 10 pt of A4
        {1035, 725, {{"print_copies", "1"}, {"pagesize", "a4"}}, "b4"},     // lower-case option: probe decides
        {595, 842, {{"print_copies", "1"}, {"inputslot", "Tray1"}}, "auto"},// a tray: no probe
    };
    // The capture collects the probe's log, so a failed row prints what pdfinfo reported next to
    // the page dimensions in points.
    for (const auto& tc : cases) {
        qvtest::OutputCapture io;
        std::string ticket = ticket_for(tc.opts, pdf(tc.w, tc.h));
        EXPECT_EQ(paper(ticket), tc.expected) << tc.w << "x" << tc.h << " " << io.err();
    }
}

TEST_F(Probe, LogsTheMeasuredSize) {
    qvtest::OutputCapture io;
    ticket_for({{"print_copies", "1"}}, pdf(595, 842));
    // The log line gives the measured width and height, then pdfinfo's name for the size in
    // parentheses.
    EXPECT_NE(io.err().find("ALERT:[papersize] 595 842 (A4)\n"), std::string::npos) << io.err();
}

// The file name contains a single quote, spaces and a command substitution. The probe must still
// measure the page as A5, and no file named pwned may appear in the working directory, as it would
// if the name had been run as shell text.
TEST_F(Probe, PathWithShellCharactersIsQuoted) {
    std::string src = pdf(420, 595);
    std::string dir = qvtest::make_temp_dir("odd");
    std::string odd = dir + "/it's a $(touch pwned) file.pdf";
    ASSERT_EQ(rename(src.c_str(), odd.c_str()), 0);
    EXPECT_EQ(paper(ticket_for({{"print_copies", "1"}}, odd)), "a5");
    EXPECT_FALSE(qvtest::file_exists("pwned"));
}

// Puts a scripted pdfinfo first on PATH so each test controls what the probe reads. Every script
// first touches a file named ran in the same directory, which shows whether the probe called it.
class FakePdfinfo : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = qvtest::make_temp_dir("bin");
        // The stand-in runs as the tools' account when we are root and
        // leaves its mark here.
        if (auto tools = qvchild::tool_identity()) {
            ASSERT_EQ(chown(dir_.c_str(), tools->uid, tools->gid), 0);
        }
        // An unset PATH is saved as empty, and TearDown puts back that saved value.
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
    // Rewrites the script before each use. The ran file is touched before the body runs, so it is
    // created even when the body prints nothing useful. chmod 0755 lets the probe execute the
    // script.
    void script(const std::string& body) {
        std::string path = dir_ + "/pdfinfo";
        ASSERT_TRUE(qvtest::write_file(path, "#!/bin/sh\ntouch '" + dir_ + "/ran'\n" + body + "\n"));
        chmod(path.c_str(), 0755);
    }
    bool ran() const { return qvtest::file_exists(dir_ + "/ran"); }
    std::string dir_, old_path_;
};

TEST_F(FakePdfinfo, OutputWithoutNumbersNeverMatches) {
    // Unread dimensions must not be matched against the table (a zero-filled
    // or stale value would be).
    const char* outputs[] = {"echo 'Page size:'", "echo 'Page size: wide x tall pts'", "echo 'Page size: 595'",
                             "echo 'Page size: 595 x'"};
    for (const char* out : outputs) {
        script(out);
        qvtest::OutputCapture io;
        // The path need not exist, because the script ignores its arguments. Every output lacks a
        // width or a height, and each must give auto.
        EXPECT_EQ(Probe::paper(ticket_for({{"print_copies", "1"}}, "/tmp/x.pdf")), "auto") << out;
        EXPECT_TRUE(ran());
    }
}

TEST_F(FakePdfinfo, NameDecidesBeforeNumbersAndFirstLineCounts) {
    // The first line's numbers, 612 x 792, are the ones that give auto in the real-PDF table. Yet
    // the result is a4 from the name in parentheses, and the second line plays no part.
    script("echo 'Page size: 612 x 792 pts (ISO-A4ish)'; echo 'Page size: 842 x 1190 pts'");
    qvtest::OutputCapture io;
    EXPECT_EQ(Probe::paper(ticket_for({{"print_copies", "1"}}, "/tmp/x.pdf")), "a4");
}

TEST_F(FakePdfinfo, NotRunWhenOptionsOrTraySettleThePaper) {
    script("echo 'Page size: 595 x 842 pts (A4)'");
    // A named size in the options, and a Manual tray even with Letter, settle the paper, so the
    // script must never leave its ran file.
    ticket_for({{"pagesize", "A3"}}, "/tmp/x.pdf");
    ticket_for({{"pagesize", "Letter"}, {"inputslot", "Manual"}}, "/tmp/x.pdf");
    EXPECT_FALSE(ran());
}

}  // namespace
