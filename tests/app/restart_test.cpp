// The pieces that carry a job across a restart: the state file's jobs held
// for the next start, and the journal of the printer's task id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "restart.h"

namespace {

using qvapp::RestoredJob;

TEST(Restart, PendingAndProcessingJobsComeBackHeldOthersUnchanged) {
    // As PAPPL 1.3 writes it: options in name order, values quoted.
    const std::string state =
        "DefaultPrinterID 1\n"
        "<Printer did=\"MFG:Quorvanta;\" driver=\"qvback\" id=\"1\" name=\"qv\" uri=\"qvback://127.0.0.1\">\n"
        "NextJobId 6\n"
        "Job created=\"1\" format=\"application/pdf\" id=\"1\" name=\"done\" state=\"9\" username=\"u\"\n"
        "Job created=\"2\" filename=\"/s/p1j2.pdf\" format=\"application/pdf\" id=\"2\" "
        "name=\"a state=\\\"5\\\" b\" processing=\"2\" state=\"5\" state_reasons=\"16384\" username=\"u\"\n"
        "Job created=\"3\" filename=\"/s/p1j3.jpg\" format=\"image/jpeg\" id=\"3\" name=\"queued\" state=\"3\" "
        "username=\"u\"\n"
        "Job created=\"4\" filename=\"/s/p1j4.pdf\" format=\"application/pdf\" id=\"4\" name=\"held\" state=\"4\" "
        "username=\"u\"\n"
        "</Printer>\n"
        "<Printer id=7 name=other uri=qvback://127.0.0.2>\n"
        "Job id=5 name=x username=u format=application/pdf filename=/s/p7j5.pdf state=5 created=5\n"
        "</Printer>\n";
    std::vector<RestoredJob> changed;
    const std::string out = qvapp::hold_interrupted_jobs(state, &changed);
    ASSERT_EQ(changed.size(), 3u);
    EXPECT_EQ(changed[0].printer_id, 1);
    EXPECT_EQ(changed[0].job_id, 2);
    EXPECT_EQ(changed[1].job_id, 3);
    EXPECT_EQ(changed[2].printer_id, 7);
    EXPECT_EQ(changed[2].job_id, 5);
    // Only the state value changes: a job name that looks like a state is
    // left alone, and so are finished and held jobs.
    EXPECT_NE(out.find("name=\"a state=\\\"5\\\" b\" processing=\"2\" state=\"4\" state_reasons=\"16384\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("name=\"queued\" state=\"4\""), std::string::npos) << out;
    EXPECT_NE(out.find("name=\"done\" state=\"9\""), std::string::npos) << out;
    EXPECT_NE(out.find("name=\"held\" state=\"4\""), std::string::npos) << out;
    EXPECT_NE(out.find("filename=/s/p7j5.pdf state=4 created=5"), std::string::npos) << out;
    EXPECT_EQ(out.size(), state.size());

    std::vector<RestoredJob> none;
    EXPECT_EQ(qvapp::hold_interrupted_jobs(out, &none), out);
    EXPECT_TRUE(none.empty());
}

TEST(Restart, StateFileIsRewrittenInPlaceAndAMissingOneIsLeftAlone) {
    const std::string dir = qvtest::make_temp_dir("restart");
    const std::string path = dir + "/state";
    EXPECT_TRUE(qvapp::hold_interrupted_jobs_in(path).empty());
    EXPECT_FALSE(qvtest::file_exists(path));
    ASSERT_TRUE(qvtest::write_file(path, "<Printer id=2 name=qv>\nJob id=9 name=n username=u format=f state=5\n"
                                         "</Printer>\n"));
    auto changed = qvapp::hold_interrupted_jobs_in(path);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].printer_id, 2);
    EXPECT_EQ(changed[0].job_id, 9);
    EXPECT_EQ(qvtest::read_file(path), "<Printer id=2 name=qv>\nJob id=9 name=n username=u format=f state=4\n"
                                       "</Printer>\n");
    EXPECT_FALSE(qvtest::file_exists(path + ".new"));
}

TEST(Restart, TaskJournalKeepsOnlyAPlainTaskId) {
    const std::string dir = qvtest::make_temp_dir("journal");
    qvapp::TaskJournal journal(dir, 1, 42);
    EXPECT_EQ(journal.path(), dir + "/qvtask-1-42");
    EXPECT_EQ(journal.read(), "");
    ASSERT_TRUE(journal.write("15"));
    EXPECT_EQ(qvapp::TaskJournal(dir, 1, 42).read(), "15");
    EXPECT_EQ(qvapp::TaskJournal(dir, 1, 43).read(), "");
    // A printer's text that could not be read back as it was is not kept.
    EXPECT_FALSE(journal.write("15\n16"));
    EXPECT_FALSE(journal.write(""));
    EXPECT_FALSE(journal.write(std::string(300, 'x')));
    EXPECT_EQ(journal.read(), "15");
    journal.remove();
    EXPECT_EQ(journal.read(), "");
    EXPECT_FALSE(qvtest::file_exists(journal.path()));
}

}  // namespace
