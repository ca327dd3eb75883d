// The task follower against the fake printer over real TCP: the states in
// order, one poll a second, a cancel between two exchanges, every other end.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "job/device.h"
#include "job/task.h"
#include "namespaces.h"
#include "printer_core.h"
#include "printer_fixture.h"
#include "process.h"

namespace {

// A task observer that cancels after a number of states.
class ScriptedObserver : public qvjob::TaskObserver {
public:
    // A negative count turns cancelling off. Otherwise a cancel is asked for as soon as that many
    // states have been recorded.
    explicit ScriptedObserver(int cancel_after_states) : cancel_after_(cancel_after_states) {}
    // Example: with 2, this becomes true after the second state is reported. The follower then
    // sends its cancel before a third poll, which is why CancelGoesOutOnceBetweenTwoPolls expects
    // exactly two state queries and one cancel.
    bool cancel_requested() override { return cancel_after_ >= 0 && static_cast<int>(states.size()) >= cancel_after_; }
    void task_accepted(const std::string& id) override { accepted = id; }
    void task_state(const TaskState& state) override { states.push_back(state.name); }
    // This only adds up the seconds asked for, so no test waits in real time. Four states with one
    // pause between each pair sum to 3.0.
    void pause(double seconds) override { pauses += seconds; }
    // A negative stop_after follows until the task ends. Otherwise following stops once that many
    // states have been seen.
    bool keep_following() override { return stop_after < 0 || static_cast<int>(states.size()) < stop_after; }
    int stop_after = -1;
    std::string accepted;
    std::vector<std::string> states;
    double pauses = 0;

private:
    int cancel_after_;
};

class Task : public ::testing::Test {
protected:
    // Each test gets its own temporary directory and a small PDF-looking file to print. Without
    // private /tmp namespaces the requirement macro decides whether the test runs at all.
    void SetUp() override {
        QV_REQUIRE_PRIVATE_NAMESPACES("/tmp");
        dir_ = qvtest::make_temp_dir("task");
        path_ = dir_ + "/doc.pdf";
        ASSERT_TRUE(qvtest::write_file(path_, "%PDF-1.4 a document\n"));
    }
    // The fake printer is stopped here as well, so a test that fails halfway does not leave it
    // running.
    void TearDown() override { printer_.stop(); }
    // keep_documents makes the fake printer hold on to the bytes it received, which
    // StatesUntilFinishedOnePollASecond compares with the file written in SetUp. The client
    // connects to the loopback printer that was just started, and the observer decides when to
    // cancel or stop.
    qvjob::TaskOutcome run(qvemu::Script script, ScriptedObserver& observer) {
        script.keep_documents = true;
        printer_.start(script);
        const auto uri = qvjob::parse_device_uri("qvback://127.0.0.1");
        EXPECT_TRUE(uri);
        auto client = qvjob::make_client(*uri);
        EXPECT_GE(client->connect_device(), 0);
        OptionMap options = {{"print_copies", "1"}, {"pagesize", "A4"}};
        return qvjob::run_task(*client, read_job_settings(options), path_, observer);
    }
    // This counts the requests with the given code that the fake printer has recorded so far.
    size_t count(uint16_t code) const { return printer_.requests_with(code).size(); }
    std::string dir_, path_;
    qvtest::PrinterFixture printer_;
};

// Four scripted states give four state queries and three pauses of one second, one between each
// pair. "15" is the task id the test expects the fake printer to hand out.
TEST_F(Task, StatesUntilFinishedOnePollASecond) {
    qvemu::Script script;
    script.states = {"STARTED", "WARMING", "QUEUED", "FINISHED"};
    ScriptedObserver observer(-1);
    auto outcome = run(script, observer);
    EXPECT_EQ(outcome.kind, qvjob::TaskOutcome::Finished);
    EXPECT_EQ(observer.accepted, "15");
    EXPECT_EQ(observer.states, (std::vector<std::string>{"STARTED", "WARMING", "QUEUED", "FINISHED"}));
    EXPECT_EQ(observer.pauses, 3.0);
    EXPECT_EQ(count(qvemu::kCodeTaskState), 4u);
    EXPECT_EQ(printer_->core().requests()[0].doc, "%PDF-1.4 a document\n");
}

// The script offers only STARTED, so the task would never end by itself. The observer's cancel
// after two states ends it, and the cancel's body carries the accepted task id.
TEST_F(Task, CancelGoesOutOnceBetweenTwoPolls) {
    qvemu::Script script;
    script.states = {"STARTED"};
    ScriptedObserver observer(2);
    auto outcome = run(script, observer);
    EXPECT_EQ(outcome.kind, qvjob::TaskOutcome::Cancelled);
    EXPECT_TRUE(outcome.cancel_accepted);
    EXPECT_TRUE(outcome.cancel_sent);
    EXPECT_EQ(outcome.cancel_text, "task canceled");
    EXPECT_EQ(count(qvemu::kCodeCancel), 1u);
    EXPECT_EQ(count(qvemu::kCodeTaskState), 2u);
    EXPECT_EQ(printer_->core().requests().back().json, "{\"TaskId\":\"15\"}");
}

// keep_following turns false after the third state. The follower leaves with Abandoned and sends
// no cancel.
TEST_F(Task, StoppingFollowsNoFurtherAndCancelsNothing) {
    qvemu::Script script;
    script.states = {"STARTED"};
    ScriptedObserver observer(-1);
    observer.stop_after = 3;
    auto outcome = run(script, observer);
    EXPECT_EQ(outcome.kind, qvjob::TaskOutcome::Abandoned);
    EXPECT_EQ(count(qvemu::kCodeTaskState), 3u);
    EXPECT_EQ(count(qvemu::kCodeCancel), 0u);
}

TEST_F(Task, EveryOtherEnd) {
    struct Case {
        const char* name;
        std::vector<std::string> states;
        std::optional<std::string> cause;
        bool refuse;
        qvjob::TaskOutcome::Kind kind;
        const char* detail;  // error cause or message
    };
    const Case cases[] = {
        {"error", {"STARTED", "ERROR"}, std::string("cover open"), false, qvjob::TaskOutcome::TaskError,
         "cover open"},
        {"refused", {"FINISHED"}, std::nullopt, true, qvjob::TaskOutcome::Refused, "busy"},
        {"at the printer", {"CANCELED"}, std::nullopt, false, qvjob::TaskOutcome::CancelledAtPrinter, ""},
        {"suspended", {"SUSPENDED"}, std::nullopt, false, qvjob::TaskOutcome::Suspended, ""},
        {"empty", {""}, std::nullopt, false, qvjob::TaskOutcome::Unprintable, ""},
    };
    for (const auto& c : cases) {
        qvemu::Script script;
        script.states = c.states;
        script.error_cause = c.cause;
        // The print request is refused with code 4 and the text "busy". That text comes back as
        // outcome.refusal.description.
        if (c.refuse) script.refuse[qvemu::kCodePrint] = {4, "busy"};
        ScriptedObserver observer(-1);
        auto outcome = run(script, observer);
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        // For TaskError the printer's error cause is compared. For every other kind the refusal
        // description is compared, which must be empty except in the refused case.
        EXPECT_EQ(c.kind == qvjob::TaskOutcome::TaskError ? outcome.state.cause : outcome.refusal.description,
                  c.detail)
            << c.name;
        // None of these ends may send a cancel.
        EXPECT_EQ(count(qvemu::kCodeCancel), 0u) << c.name;
        printer_->stop();
    }
}

}  // namespace
