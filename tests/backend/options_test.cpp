// The Option map that a job starts from: device URI, arguments, the queue's
// PPD defaults and the job's options text, through the real libcups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "backend/job_options.h"
#include "ppd_fixture.h"
#include "process.h"

namespace {

// Inputs for one backend run. The defaults give a usable device URI and no PPD, so each test sets
// only the fields it exercises.
struct Job {
    std::string argv0 = "qvback";
    std::string device_uri = "qvback://127.0.0.1";  // empty: unset
    std::string ppd;                                // empty: unset
    std::string options;
};

// Sets or clears DEVICE_URI and PPD, then calls init with a null-terminated argv in backend order.
// The environment is process-wide, so clearing on an empty field keeps the previous case's value
// from leaking into this one.
int run_init(const Job& job, OptionMap& map) {
    if (job.device_uri.empty())
        unsetenv("DEVICE_URI");
    else
        setenv("DEVICE_URI", job.device_uri.c_str(), 1);
    if (job.ppd.empty())
        unsetenv("PPD");
    else
        setenv("PPD", job.ppd.c_str(), 1);
    // Job id, user, title and copies; the identity keys expected below (print_id 42, print_user
    // alice, print_job report.pdf, print_copies 2) come from these four fields.
    std::vector<std::string> args = {job.argv0, "42", "alice", "report.pdf", "2", job.options};
    std::vector<char*> argv;
    // data() yields writable pointers into the strings held by args, which must stay alive and
    // unchanged until init returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return init(map, argv.data());
}

// EXPECT rather than ASSERT because this helper returns a value. A failed write is recorded, but
// the path is still returned.
std::string ppd_with(const qvtest::PpdDefaults& d) {
    std::string path = qvtest::make_temp_dir("ppd") + "/test.ppd";
    EXPECT_TRUE(qvtest::write_test_ppd(path, d));
    return path;
}

struct UriCase {
    const char* device_uri;
    const char* argv0;
    const char* expected;
};

TEST(JobOptions, DeviceUriBecomesDeviceAddress) {
    const UriCase cases[] = {
        {"qvback://192.0.2.7", "qvback", "192.0.2.7"},
        {"jnback://192.0.2.7/aa:bb:cc:dd:ee:ff", "jnback", "192.0.2.7/aa:bb:cc:dd:ee:ff"},
        {"qvback://usb_qvr_printer/561", "qvback", "usb_qvr_printer/561"},
        {"socket://192.0.2.7:9100", "qvback", "socket://192.0.2.7:9100"},
        {"qvback://", "qvback", "qvback://"},
        // No DEVICE_URI: the scheduler's argv[0] carries it.
        {"", "jnback://usb_jn_printer/614", "usb_jn_printer/614"},
    };
    for (const auto& c : cases) {
        OptionMap map;
        Job job;
        job.device_uri = c.device_uri;
        job.argv0 = c.argv0;
        // ASSERT ends the whole test at the first failing case; the streamed URI names that case.
        ASSERT_EQ(run_init(job, map), 0) << c.device_uri;
        EXPECT_EQ(map["uri"], c.expected) << c.device_uri << " / " << c.argv0;
    }
}

TEST(JobOptions, NoDeviceUriAnywhereIsAnError) {
    OptionMap map;
    Job job;
    job.device_uri = "";
    // A plain path with no scheme, so neither the environment nor argv[0] supplies an address.
    job.argv0 = "/usr/lib/cups/backend/qvback";
    EXPECT_NE(run_init(job, map), 0);
}

TEST(JobOptions, WithoutPpdOnlyTheJobIdentityIsKnown) {
    OptionMap map;
    Job job;
    job.options = "PageSize=A4 ColorModel=Gray";  // not read without a PPD
    ASSERT_EQ(run_init(job, map), 0);
    OptionMap expected = {{"print_copies", "2"}, {"print_id", "42"}, {"print_job", "report.pdf"},
                          {"print_user", "alice"}, {"uri", "127.0.0.1"}};
    // Comparing the whole map, not single keys, also catches any extra key the options text might
    // have added.
    EXPECT_EQ(map, expected);
}

TEST(JobOptions, UnreadablePpdAddsOnlyItsName) {
    OptionMap map;
    Job job;
    job.ppd = "/nonexistent/queue.ppd";
    job.options = "PageSize=A4";
    ASSERT_EQ(run_init(job, map), 0);
    // Five identity keys plus ppd_name; PageSize=A4 adds nothing because the PPD cannot be read.
    EXPECT_EQ(map.size(), 6u);
    EXPECT_EQ(map["ppd_name"], "/nonexistent/queue.ppd");
}

struct OptionCase {
    const char* name;
    qvtest::PpdDefaults ppd;
    const char* options;
    std::vector<std::pair<const char*, const char*>> expect;  // "" = empty/absent
};

TEST(JobOptions, PpdDefaultsJobOptionsAndPageSize) {
    qvtest::PpdDefaults letter;
    qvtest::PpdDefaults no_region;
    // write_test_ppd leaves out the PageRegion group when this is empty.
    no_region.page_region = "";
    // Dimensions are points printed with six decimals, taken from the PPD's size table. For
    // example, A4 gives 595 by 842, and exactly "Landscape" swaps them to 842 by 595.
    const OptionCase cases[] = {
        {"ppd defaults land on lower-case keys", letter, "",
         {{"pagesize", "Letter"}, {"colormodel", "RGB"}, {"duplex", "None"}, {"qvsf", "None"},
          {"pagesize.width", "612.000000"}, {"pagesize.length", "792.000000"}}},
        {"job option wins over the PPD", letter, "PageSize=A4 ColorModel=Gray",
         {{"pagesize", "A4"}, {"colormodel", "Gray"}, {"pagesize.width", "595.000000"},
          {"pagesize.length", "842.000000"}}},
        {"landscape swaps the dimensions", letter, "PageSize=A4 PageOrientation=Landscape",
         {{"pageorientation", "Landscape"}, {"pagesize.width", "842.000000"},
          {"pagesize.length", "595.000000"}}},
        {"other orientation values do not", letter, "PageSize=A4 PageOrientation=landscape",
         {{"pagesize.width", "595.000000"}, {"pagesize.length", "842.000000"}}},
        {"custom size prints as A4", letter, "PageSize=Custom.210x297mm",
         {{"pagesize", "A4"}, {"pagesize.width", "595.000000"}}},
        {"JISB5 becomes B5", letter, "PageSize=JISB5", {{"pagesize", "B5"}, {"pagesize.width", "516.000000"}}},
        {"B4 stays", letter, "PageSize=B4", {{"pagesize", "B4"}}},
        {"A3 is untouched", letter, "PageSize=A3", {{"pagesize", "A3"}, {"pagesize.length", "1191.000000"}}},
        {"unknown size leaves dimensions unset", letter, "PageSize=Tabloid",
         {{"pagesize", "Tabloid"}, {"pagesize.width", ""}, {"pagesize.length", ""}}},
        {"no page region, no dimensions", no_region, "PageSize=A4",
         {{"pagesize", "A4"}, {"pagesize.width", ""}}},
        {"AutoSize takes the media name", letter, "PageSize=AutoSize media=A5",
         {{"pagesize", "A5"}, {"pagesize.width", ""}, {"pagesize.length", ""}}},
        {"underscores become spaces except in binding", letter,
         "media=iso_a4_210x297mm binding=long_edge",
         {{"media", "iso a4 210x297mm"}, {"binding", "long_edge"}}},
        {"nolandscape marker from the raw text", letter, "job-name=nolandscape_test",
         {{"nolandscape", "ture"}, {"job-name", "nolandscape test"}}},
        {"nolandscape option replaces the marker", letter, "nolandscape=false",
         {{"nolandscape", "false"}}},
        {"quoted values and the no- prefix", letter, "title='a b' noCollate",
         {{"title", "a b"}, {"collate", "false"}}},
    };
    for (const auto& c : cases) {
        OptionMap map;
        Job job;
        // Each case writes its own PPD into a fresh temporary directory.
        job.ppd = ppd_with(c.ppd);
        job.options = c.options;
        ASSERT_EQ(run_init(job, map), 0) << c.name;
        for (auto [key, value] : c.expect) {
            auto it = map.find(key);
            // A missing key reads as "", so an expected "" passes whether the key is absent or
            // empty.
            std::string got = it == map.end() ? "" : it->second;
            EXPECT_EQ(got, value) << c.name << ": key " << key;
        }
    }
}

TEST(JobOptions, PpdShippedByDebianParses) {
    std::string ppd = qvtest::debian_ppd();
    // Fails rather than skips when the system PPD is not installed.
    ASSERT_FALSE(ppd.empty()) << "ghostscript's ghostpdf.ppd is missing";
    OptionMap map;
    Job job;
    job.ppd = ppd;
    job.options = "PageSize=A4";
    ASSERT_EQ(run_init(job, map), 0);
    EXPECT_EQ(map["pagesize"], "A4");
    // More than eight keys shows that defaults beyond the identity keys, ppd_name and the page
    // size were read from that PPD.
    EXPECT_GT(map.size(), 8u);  // its own defaults arrived
}

TEST(JobOptions, ToSmallLowersOnlyAsciiLetters) {
    EXPECT_EQ(tosmall("A4"), "a4");
    EXPECT_EQ(tosmall("Auto"), "auto");
    EXPECT_EQ(tosmall(""), "");
    // The two UTF-8 bytes after the hyphen must come back unchanged; only A to Z are lowered.
    EXPECT_EQ(tosmall("ColorModel-\xC3\x84"), "colormodel-\xC3\x84");
}

}  // namespace
