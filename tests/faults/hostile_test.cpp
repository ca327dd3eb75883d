// Hostile input through the real qvback with the real Ghostscript and
// pdfinfo, against the fake printer in a private namespace: job titles,
// option values and PPD defaults full of shell syntax (";", "$(...)",
// backticks, quotes, blanks, line breaks) and odd PPD values. Whatever they
// hold, no command they contain runs, the job still reaches the printer,
// and the ticket it carries is valid JSON with the values as given.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>

#include "namespaces.h"
#include "output.h"
#include "printer_fixture.h"
#include "process.h"
#include "scheduler_job.h"

namespace {

using qvtest::ProcResult;
using qvtest::ProcSpec;

// Every injection below tries to create this file.
const char kMarker[] = "/tmp/qvpwn";

struct JsonDoc {
    explicit JsonDoc(const std::string& text) : doc(cJSON_Parse(text.c_str())) {}
    ~JsonDoc() { cJSON_Delete(doc); }
    JsonDoc(const JsonDoc&) = delete;
    JsonDoc& operator=(const JsonDoc&) = delete;
    std::string str(const char* key) const {
        cJSON* item = cJSON_GetObjectItem(doc, key);
        return cJSON_IsString(item) ? item->valuestring : std::string("<absent>");
    }
    cJSON* doc;
};

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PRIVATE_NAMESPACES("/tmp", "/var/spool/cups");
        work_ = qvtest::make_temp_dir("hostile");
        pdf_ = work_ + "/doc.pdf";
        ASSERT_EQ(qvtest::sh("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sPAPERSIZE=a4 -o '" + pdf_ +
                             "' -c '1 1 3 {pop showpage} for' >/dev/null 2>&1"),
                  0);
        document_ = qvtest::read_file(pdf_);
        ASSERT_FALSE(document_.empty());
    }
    void TearDown() override { printer_.stop(); }

    // One job with `title`, `options` and the PPD text `ppd`; returns the
    // backend's result and leaves the printer's record in printer_.
    ProcResult job(const std::string& id, const std::string& title, const std::string& options,
                   const std::string& ppd, qvemu::Script script = {}) {
        printer_.start(script);
        const std::string ppd_path = work_ + "/q" + id + ".ppd";
        EXPECT_TRUE(qvtest::write_file(ppd_path, ppd));
        ProcSpec spec = qvtest::scheduler_job("qvback://127.0.0.1", id, title, options);
        spec.env["PPD"] = ppd_path;
        spec.stdin_data = document_;
        return qvtest::run(spec);
    }

    std::string ticket() const {
        const auto prints = printer_.requests_with(qvemu::kCodePrint);
        return prints.empty() ? "" : prints.front().json;
    }

    static std::string stock_ppd() { return qvtest::read_file(qvtest::queue_ppd()); }

    // The stock PPD with the default of `keyword` replaced by `value`.
    static std::string ppd_with(std::string ppd, const std::string& keyword, const std::string& value) {
        const std::string head = "*Default" + keyword + ": ";
        size_t at = ppd.find(head);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no default for " << keyword;
            return ppd;
        }
        size_t end = ppd.find('\n', at);
        return ppd.replace(at + head.size(), end - at - head.size(), value);
    }

    std::string work_, pdf_, document_;
    qvtest::PrinterFixture printer_;
};

struct OptionCase {
    const char* name;
    std::string title;
    std::string options;
    std::map<std::string, std::string> ticket;  // expected string members
};

TEST_F(Hostile, TitlesAndOptionValuesRunNothingAndKeepTheTicketValid) {
    const OptionCase cases[] = {
        {"title with command substitution", "a $(touch /tmp/qvpwn) b`touch /tmp/qvpwn`.pdf", "", {}},
        {"title with quotes, semicolon and a line break", "it's \"x\";touch /tmp/qvpwn;\nnext line.pdf", "", {}},
        {"staple value", "t.pdf", "Binding='Left;touch /tmp/qvpwn'", {{"Staple", "Left;touch /tmp/qvpwn"}}},
        {"tray with command substitution", "t.pdf", "InputSlot=\"$(touch /tmp/qvpwn)\"",
         {{"InputTray", "$(touch /tmp/qvpwn)"}}},
        {"toner value with backticks and quotes", "t.pdf", "TonerSave='`touch /tmp/qvpwn`\"x\"'",
         {{"TonerSave", "`touch /tmp/qvpwn`\"x\""}}},
        {"n-up value with a line break", "t.pdf", "number-up='2\n$(touch /tmp/qvpwn)' number-up-layout=tblr",
         {{"NUp", "2\n$(touch /tmp/qvpwn)up"}, {"NUpOrder", "reverse_n"}}},
        {"page list with shell text", "t.pdf", "page-ranges='1;touch /tmp/qvpwn,2$(touch /tmp/qvpwn),3'", {}},
        {"page list in reverse with backticks", "t.pdf",
         "page-ranges='2-`touch /tmp/qvpwn`,1' outputorder=reverse", {}},
        {"resolution and scaling with shell text", "t.pdf",
         "Resolution='300dpi;touch /tmp/qvpwn' QVSF='50$(touch /tmp/qvpwn)'", {}},
        {"paper size with shell text", "t.pdf", "PageSize='A4;touch /tmp/qvpwn' pageregion=x",
         {{"PaperSize", "a4"}}},
        {"colour model to picture", "t.pdf", "ToPicture=yes ColorModel='RGB;touch /tmp/qvpwn'", {}},
    };
    int id = 10;
    for (const auto& c : cases) {
        ProcResult r = job(std::to_string(id++), c.title, c.options, stock_ppd());
        EXPECT_TRUE(r.exited(0)) << c.name << "\n" << r.err;
        EXPECT_FALSE(qvtest::file_exists(kMarker)) << c.name << ": an injected command ran";
        const std::string t = ticket();
        JsonDoc doc(t);
        ASSERT_TRUE(doc.doc && cJSON_IsObject(doc.doc)) << c.name << ": ticket is not JSON: " << t;
        for (const auto& [key, value] : c.ticket) EXPECT_EQ(doc.str(key.c_str()), value) << c.name << "\n" << t;
    }
}

// A line break in a value must not give the value a line of its own on
// standard error, where the scheduler would take it for a status message.
TEST_F(Hostile, LineBreaksInValuesAndAnswersStartNoStatusLine) {
    const std::string injected = "STATE: + printer-state-reason media-jam";
    struct Case {
        const char* name;
        std::string title;
        std::string options;
        std::string task_state_json;  // empty: the printer's usual answer
    } cases[] = {
        {"option value", "t.pdf", "Binding='x\n" + injected + "'", ""},
        {"job title", "t\n" + injected + "\n.pdf", "", ""},
        {"printer's answer", "t.pdf", "",
         "{\"ErrorCode\":0,\n\"State\":\"FINISHED\"}\n" + injected + "\n"},
    };
    int id = 30;
    for (const auto& c : cases) {
        qvemu::Script script;
        if (!c.task_state_json.empty()) script.raw_json[qvemu::kCodeTaskState] = c.task_state_json;
        ProcResult r = job(std::to_string(id++), c.title, c.options, stock_ppd(), script);
        EXPECT_TRUE(r.exited(0)) << c.name << "\n" << r.err;
        for (const auto& line : qvtest::split_lines(r.err)) EXPECT_NE(line, injected) << c.name;
        EXPECT_FALSE(qvtest::lines_with(r.err, "media-jam").empty()) << c.name << ": the text is still logged";
    }
}

// The lines the backend itself may start with a status keyword.
const std::set<std::string>& own_status_lines() {
    static const std::set<std::string> lines = {
        "ATTR: marker-colors=none",
        "ATTR: marker-types=developer",
        "ATTR: marker-names=Vestrolon",
        "STATE: - printer-state-reason connecting-to-device",
        "STATE: + printer-state-reason timed-out",
        "STATE: - printer-state-reason timed-out",
        "STATE: - printer-state-reason cover-open",
        "STATE: - printer-state-reason input-tray-missing",
        "STATE: - printer-state-reason marker-supply-empty",
        "STATE: - printer-state-reason marker-supply-low",
        "STATE: - printer-state-reason media-empty",
        "STATE: - printer-state-reason media-low",
        "STATE: - printer-state-reason media-jam",
        "STATE: - printer-state-reason media-needed",
        "STATE: - printer-state-reason paused",
    };
    return lines;
}

// What the scheduler may read from a standard error: no line longer than
// 1,024 bytes (it reads in pieces of 2,047, so nothing can be split into a
// line of its own), no control character, and no status line but the
// backend's own. Returns the first offence, or "".
std::string unsafe_line(const std::string& err) {
    for (const auto& line : qvtest::split_lines(err)) {
        if (line.size() > 1024) return "line of " + std::to_string(line.size()) + " bytes: " + line.substr(0, 80);
        for (unsigned char c : line)
            if (c < 0x20 || c == 0x7f) return "control character " + std::to_string(c) + " in: " + line.substr(0, 80);
        // The backend's own page count of a finished job: side and copies.
        static const std::regex own_page_line("PAGE: [1-9][0-9]* [1-9][0-9]*");
        if (std::regex_match(line, own_page_line)) continue;
        for (const char* keyword : {"PPD:", "STATE:", "ATTR:", "CRIT:", "EMERG:", "ERROR:", "PAGE:"})
            if (line.rfind(keyword, 0) == 0 && !own_status_lines().count(line)) return "forged: " + line;
    }
    return "";
}

// Job options named like the backend's own entries must not replace them:
// the job still goes to the queue's printer, with its own copy count and
// page size. ("format" is a job option of its own.)
TEST_F(Hostile, ReservedKeysAreNeverTakenFromJobOptions) {
    const std::string options =
        "uri=192.0.2.99 print_copies=99999 print_id=../../etc print_user=root print_job=other.tif "
        "ppd_name=/etc/shadow pagesize.width=1 pagesize.length=1 PageSize=A4 "
        "pageregion=A4";
    ProcResult r = job("80", "t.pdf", options, stock_ppd());
    ASSERT_TRUE(r.exited(0)) << r.err;
    for (const char* name : {"uri", "print_copies", "print_id", "print_user", "print_job", "ppd_name",
                             "pagesize.width", "pagesize.length"})
        EXPECT_EQ(qvtest::lines_with(r.err, std::string("ALERT: alert qvback [HNV] reserved option ignored: ") + name)
                      .size(),
                  1u)
            << name << "\n"
            << r.err;
    auto logged = qvtest::lines_with(r.err, "ALERT: alert qvback [HNV] ppd Option:");
    for (const char* entry : {"uri=127.0.0.1", "print_copies=1", "print_id=80", "print_user=alice", "print_job=t.pdf",
                              "pagesize.width=595.000000", "pagesize.length=842.000000"})
        EXPECT_NE(std::find(logged.begin(), logged.end(), std::string("ALERT: alert qvback [HNV] ppd Option:") + entry),
                  logged.end())
            << entry;
    const std::string t = ticket();
    JsonDoc doc(t);
    ASSERT_TRUE(doc.doc && cJSON_IsObject(doc.doc)) << t;
    cJSON* copies = cJSON_GetObjectItem(doc.doc, "Copies");
    ASSERT_TRUE(cJSON_IsNumber(copies)) << t;
    EXPECT_EQ(copies->valueint, 1);
    EXPECT_EQ(doc.str("FileFormate"), "pdf") << t;
    EXPECT_EQ(doc.str("PaperSize"), "a4") << t;
}

// Text from outside placed so that a status keyword would start at the
// offsets the scheduler cares about: the 1,024-byte cut and its
// neighbours, and the end of its 2,047-byte read. Two lines carry a job
// option: "CTRL OPTION: binding-->" + value and "ppd Option:binding=" +
// value; the title reaches "ppd Option:print_job=" + title.
TEST_F(Hostile, LongLinesAndControlCharactersStartNoStatusLine) {
    const std::string ctrl_prefix = "ALERT: alert qvback [HNV] CTRL OPTION: Binding-->";
    const std::string map_prefix = "ALERT: alert qvback [HNV] ppd Option:print_job=";
    struct Case {
        std::string name;
        std::string title;
        std::string binding;  // job option value
    };
    std::vector<Case> cases;
    const char* const payloads[] = {"PPD: DefaultQVSF=400", "STATE: +paused", "ATTR: marker-names=Forged"};
    const size_t offsets[] = {1019, 1023, 1024, 1025, 2046, 2047, 2048, 4094};
    for (size_t i = 0; i < sizeof offsets / sizeof offsets[0]; ++i) {
        const size_t at = offsets[i];
        cases.push_back({"keyword at " + std::to_string(at),
                         std::string(at - map_prefix.size(), 't') + payloads[(i + 1) % 3] + ".pdf",
                         std::string(at - ctrl_prefix.size(), 'b') + payloads[i % 3]});
    }
    // Multi-byte characters across the cut, and every control character.
    std::string cjk;
    while (cjk.size() < 1100) cjk += "打印";
    cases.push_back({"characters across the cut", cjk + ".pdf", cjk + "STATE: +paused"});
    std::string controls;
    for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
    controls += '\x7f';
    cases.push_back({"control characters", "t" + controls + "STATE: +paused.pdf",
                     "x" + controls + "PPD: DefaultQVSF=400"});
    cases.push_back({"carriage return", "t\rSTATE: +paused.pdf", "x\rPPD: DefaultQVSF=400"});

    int id = 100;
    for (const auto& c : cases) {
        ProcResult r = job(std::to_string(id++), c.title, "Binding='" + c.binding + "'", stock_ppd());
        EXPECT_TRUE(r.exited(0)) << c.name << "\n" << r.err.substr(0, 2000);
        EXPECT_EQ(unsafe_line(r.err), "") << c.name;
        // The long lines are cut with the mark, not dropped: their start is
        // still in the log, and nothing of their tail.
        for (const auto& [prefix, text] : {std::pair(ctrl_prefix, c.binding), std::pair(map_prefix, c.title)}) {
            auto lines = qvtest::lines_with(r.err, prefix);
            ASSERT_EQ(lines.size(), 1u) << c.name << ": " << prefix;
            if (prefix.size() + text.size() <= 1024) continue;
            EXPECT_GE(lines[0].size(), 1024u - 5 - 2) << c.name;
            EXPECT_EQ(lines[0].substr(lines[0].size() - 5), "[...]") << c.name;
            EXPECT_EQ(lines[0].find(':', prefix.size()), std::string::npos) << c.name;
        }
        JsonDoc doc(ticket());
        EXPECT_TRUE(doc.doc && cJSON_IsObject(doc.doc)) << c.name;
    }
}

struct PpdCase {
    const char* name;
    std::string keyword;
    std::string value;
    std::map<std::string, std::string> ticket;
};

TEST_F(Hostile, PpdWithOddDefaults) {
    const std::string longest(4000, 'Z');
    const PpdCase cases[] = {
        {"tray default with command substitution", "InputSlot", "$(touch${IFS}/tmp/qvpwn)",
         // A PPD choice ends at '/', where its display text would begin.
         {{"InputTray", "$(touch${ifs}"}}},
        {"resolution default with a semicolon", "Resolution", "600dpi;touch${IFS}/tmp/qvpwn", {}},
        {"scaling default with backticks", "QVSF", "`touch${IFS}/tmp/qvpwn`", {}},
        {"scaling default huge", "QVSF", "99999999999999999999", {}},
        {"scaling default negative", "QVSF", "-400", {}},
        // An unknown size leaves the paper to the document's own (A4).
        {"page size the PPD does not define", "PageSize", "Tabloid", {{"PaperSize", "a4"}}},
        // Longer than a PPD choice may be: the PPD reader drops it.
        {"staple default of 4000 characters", "Binding", longest, {{"Staple", "<absent>"}}},
        {"colour default with quotes", "ColorModel", "\"Gray\"", {}},
        {"duplex default unknown", "Duplex", "Sideways", {}},
    };
    int id = 40;
    for (const auto& c : cases) {
        ProcResult r = job(std::to_string(id++), "t.pdf", "", ppd_with(stock_ppd(), c.keyword, c.value));
        EXPECT_TRUE(r.exited(0)) << c.name << "\n" << r.err;
        EXPECT_LT(r.seconds, 60) << c.name;
        EXPECT_FALSE(qvtest::file_exists(kMarker)) << c.name << ": an injected command ran";
        const std::string t = ticket();
        JsonDoc doc(t);
        ASSERT_TRUE(doc.doc && cJSON_IsObject(doc.doc)) << c.name << ": ticket is not JSON: " << t;
        for (const auto& [key, value] : c.ticket) EXPECT_EQ(doc.str(key.c_str()), value) << c.name;
    }
}

TEST_F(Hostile, BrokenPpdStillPrints) {
    // Not a PPD at all, and an empty file: the job goes on without defaults.
    int id = 70;
    for (const std::string& ppd : {std::string("\x00\xff garbage *Default: \n", 20), std::string()}) {
        ProcResult r = job(std::to_string(id++), "t.pdf", "Binding=Left", ppd);
        EXPECT_TRUE(r.exited(0)) << r.err;
        EXPECT_TRUE(qvtest::lines_with(r.err, "无法打开PPD文件").size() == 1u) << r.err;
        JsonDoc doc(ticket());
        EXPECT_TRUE(doc.doc && cJSON_IsObject(doc.doc)) << ticket();
    }
}

}  // namespace
