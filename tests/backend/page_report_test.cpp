// The sheet sides a finished job reports to the scheduler.
#include <gtest/gtest.h>

#include "backend/page_report.h"

namespace {

// Expected sides are pages divided by number-up, rounded up, when the count is above one and a
// layout is present: 3/2 gives 2, 8/4 gives 2, 5/16 gives 1. Copies fall back to 1 when missing,
// not a number or zero, and an oversized count is capped at 1000000.
TEST(PrintedPages, SidesFollowTheTicketsNupRuleTimesTheCopies) {
    const struct {
        const char* name;
        long pages;
        OptionMap options;
        long sides;
        long copies;
    } cases[] = {
        {"plain", 3, {{"print_copies", "1"}}, 3, 1},
        {"copies", 3, {{"print_copies", "2"}}, 3, 2},
        {"two up", 3, {{"number-up", "2"}, {"number-up-layout", "lrtb"}}, 2, 1},
        {"four up, exact", 8, {{"number-up", "4"}, {"number-up-layout", "btlr"}}, 2, 1},
        {"sixteen up, one side", 5, {{"number-up", "16"}, {"number-up-layout", "tblr"}}, 1, 1},
        // The ticket asks no n-up without an order: every page whole.
        {"count without order", 3, {{"number-up", "2"}}, 3, 1},
        {"one up", 3, {{"number-up", "1"}, {"number-up-layout", "lrtb"}}, 3, 1},
        {"count that is no number", 3, {{"number-up", "2x"}, {"number-up-layout", "lrtb"}}, 3, 1},
        {"zero up", 3, {{"number-up", "0"}, {"number-up-layout", "lrtb"}}, 3, 1},
        {"no copy count", 2, {}, 2, 1},
        {"copy count that is no number", 2, {{"print_copies", "many"}}, 2, 1},
        {"zero copies", 2, {{"print_copies", "0"}}, 2, 1},
        {"absurd copies", 2, {{"print_copies", "99999999999999999999"}}, 2, 1000000},
        {"empty document", 0, {{"print_copies", "2"}}, 0, 2},
    };
    for (const auto& c : cases) {
        // Settings are read from the option map first, then combined with the page count.
        const PrintedPages p = printed_pages(read_job_settings(c.options), c.pages);
        EXPECT_TRUE(p.known) << c.name;
        EXPECT_EQ(p.sides, c.sides) << c.name;
        EXPECT_EQ(p.copies, c.copies) << c.name;
    }
}

TEST(PrintedPages, UnreadableCountIsNotKnownAndReportsNothing) {
    // A page count of -1 marks the count as unreadable.
    const PrintedPages p = printed_pages(read_job_settings({{"print_copies", "2"}}), -1);
    EXPECT_FALSE(p.known);
    testing::internal::CaptureStderr();
    report_printed_pages(p);
    // An unknown count must write nothing at all to stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PrintedPages, OneLinePerSideWithItsCopies) {
    testing::internal::CaptureStderr();
    report_printed_pages(printed_pages(read_job_settings({{"print_copies", "2"}}), 3));
    // Pages are numbered from 1, and each line carries the copy count.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PAGE: 1 2\nPAGE: 2 2\nPAGE: 3 2\n");
}

}  // namespace
