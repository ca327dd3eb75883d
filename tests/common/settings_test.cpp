// The job's settings read once from the Option map: what each key turns
// into, and absent keys read as empty without being added.
#include <gtest/gtest.h>

#include <functional>

#include "common/job_settings.h"

namespace {

// An empty map gives every flag false except fit_to_page, which is true, and a sheet width of 0.
TEST(JobSettings, EmptyMapGivesTheDefaults) {
    const OptionMap none;
    const JobSettings s = read_job_settings(none);
    EXPECT_FALSE(s.picture);
    EXPECT_FALSE(s.picture_no);
    EXPECT_FALSE(s.colour_given);
    EXPECT_FALSE(s.landscape);
    EXPECT_FALSE(s.reverse);
    EXPECT_FALSE(s.scale.has_value());
    EXPECT_FALSE(s.collate);
    EXPECT_FALSE(s.tiff);
    EXPECT_TRUE(s.fit_to_page);
    EXPECT_EQ(s.sheet_width, 0);
    // Reading did not leave any entry behind in the map.
    EXPECT_TRUE(none.empty());
}

// Each row holds one key, one value and a predicate on the settings read from them. Matching is
// exact: "Reverse" and "True" do not count as "reverse" and "true". "COLOR" sets colour, but
// "Gray" and "rgb" do not. The scale truncates, so "90.5" gives 90, "abc" gives 0, and "None"
// gives no scale. A width of 595.276 becomes 595, and lengths are held to plus or minus 1000000.
TEST(JobSettings, KeysAndTheirValues) {
    struct Row {
        const char* key;
        const char* value;
        std::function<bool(const JobSettings&)> holds;
    } rows[] = {
        {"topicture", "yes", [](const JobSettings& s) { return s.picture && !s.picture_no; }},
        {"topicture", "no", [](const JobSettings& s) { return !s.picture && s.picture_no; }},
        {"colormodel", "Gray", [](const JobSettings& s) { return s.colour_given && !s.colour; }},
        {"colormodel", "COLOR", [](const JobSettings& s) { return s.colour_given && s.colour; }},
        {"colormodel", "rgb", [](const JobSettings& s) { return s.colour_given && !s.colour; }},
        // Any marker turns the binding edge, "false" included, as always.
        {"nolandscape", "false", [](const JobSettings& s) { return s.landscape; }},
        {"outputorder", "reverse", [](const JobSettings& s) { return s.reverse; }},
        {"outputorder", "Reverse", [](const JobSettings& s) { return !s.reverse; }},
        {"qvsf", "None", [](const JobSettings& s) { return !s.scale; }},
        {"qvsf", "90.5", [](const JobSettings& s) { return s.scale == 90L; }},
        {"qvsf", "abc", [](const JobSettings& s) { return s.scale == 0L; }},
        {"pagesize.width", "595.276", [](const JobSettings& s) { return s.sheet_width == 595; }},
        {"pagesize.length", "99999999999", [](const JobSettings& s) { return s.sheet_length == 1000000; }},
        {"pagesize.length", "-99999999999", [](const JobSettings& s) { return s.sheet_length == -1000000; }},
        {"collate", "true", [](const JobSettings& s) { return s.collate; }},
        {"collate", "True", [](const JobSettings& s) { return !s.collate; }},
        {"format", "tif", [](const JobSettings& s) { return s.tiff; }},
        {"autopaper", "no", [](const JobSettings& s) { return !s.fit_to_page; }},
        {"binding", "Left_Top", [](const JobSettings& s) { return s.binding == "Left_Top"; }},
        {"duplex", "None", [](const JobSettings& s) { return s.duplex == "None"; }},
    };
    // Each row gets a fresh map with only its own key, so rows cannot affect one another.
    for (const auto& row : rows) {
        const OptionMap options{{row.key, row.value}};
        EXPECT_TRUE(row.holds(read_job_settings(options))) << row.key << "=" << row.value;
    }
}

}  // namespace
