// The numbered status lines and the signal handler's own lines, captured
// from the process's real standard error.
#include <gtest/gtest.h>

#include <functional>

#include "backend/monitor.h"
#include "output.h"
#include "process.h"

namespace {

// Runs body while io is alive and returns what body wrote to standard error. The capture lasts
// only for this call, so each call sees only its own body's lines.
std::string capture_stderr(const std::function<void()>& body) {
    qvtest::OutputCapture io;
    body();
    return io.err();
}

// Numbers 0 to 26 without 3 and 4 make 27 - 2 = 25 calls, and so 25 lines. Because 3 and 4 are
// skipped, lines[3] is the line for 5 and lines[24] is the line for 26.
TEST(StatusLines, EveryNumberWritesItsLine) {
    std::string all = capture_stderr([] {
        for (int n = 0; n <= 26; ++n)
            if (n != 3 && n != 4) Messageforcups(n);
    });
    auto lines = qvtest::split_lines(all);
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(lines[0], "ATTR: marker-colors=none");
    EXPECT_EQ(lines[2], "ATTR: marker-names=Vestrolon");
    EXPECT_EQ(lines[3], "STATE: + printer-state-reason connecting-to-device");
    EXPECT_EQ(lines[24], "STATE: - printer-state-reason paused");
}

// 27 is one past the last number written above, and -1 is one below the first. Neither writes
// anything.
TEST(StatusLines, OutOfRangeNumbersWriteNothing) {
    EXPECT_EQ(capture_stderr([] {
                  Messageforcups(27);
                  Messageforcups(-1);
              }),
              "");
}

// The marker-levels text carries no newline, so the next write continues on the same line. The
// marker message likewise ends without one.
TEST(StatusLines, MarkerLevelAndMessageAreCompletedByTheNextWrite) {
    EXPECT_EQ(capture_stderr([] {
                  Messageforcups(I_msg_marker_levels);
                  Messageforcups(I_msg_reason_connect_add);
              }),
              "ATTR: marker-high-levels=STATE: + printer-state-reason connecting-to-device\n");
    EXPECT_EQ(capture_stderr([] { Messageforcups(I_msg_marker_message); }), "ATTR: marker-message=剩余能打印");
}

// Each row gives a state name, a cause and the exact bytes expected. The five named states write a
// second INFO line, and an empty name writes a fallback second line. WARMING writes only the echo
// line, and ERROR writes one line that ends with the cause, even when the cause is empty.
TEST(StatusLines, TaskProgressAsTheUserSeesIt) {
    const struct {
        const char* state;
        const char* cause;
        const char* lines;
    } golden[] = {
        {"STARTED", "", "INFO:  STARTED\nINFO: 打印任务启动 \n"},
        {"QUEUED", "", "INFO:  QUEUED\nINFO: 数据传输完毕 \n"},
        {"CANCELED", "", "INFO:  CANCELED\nINFO: 打印任务取消 \n"},
        {"SUSPENDED", "", "INFO:  SUSPENDED\nINFO: 打印任务中断 \n"},
        {"FINISHED", "", "INFO:  FINISHED\nINFO: 打印任务完成 \n"},
        {"", "", "INFO:  \nINFO:打印任务无法打印 \n"},
        {"WARMING", "", "INFO:  WARMING\n"},
        {"ERROR", "卡纸", "INFO: 打印出错，错误原因：卡纸\n"},
        {"ERROR", "", "INFO: 打印出错，错误原因：\n"},
        // A state that names itself like a status line stays inside its own.
        {"FINISHED\nSTATE: + printer-state-reason paused", "", "INFO:  FINISHED?STATE: + printer-state-reason paused\n"},
    };
    // Each row gets a capture of its own, and the state is printed when a row fails.
    for (const auto& g : golden)
        EXPECT_EQ(capture_stderr([&] { report_task_state(TaskState::from_name(g.state, g.cause)); }), g.lines)
            << g.state;
}

// A negative number gets the param-error line. SIGINT writes nothing and records no cancel
// request. The FALSE check sits before the SIGTERM call, so it sees only what -12 and SIGINT left.
TEST(SignalHandler, LinesAndWhatItIgnores) {
    EXPECT_EQ(capture_stderr([] { sig_handler(-12); }), "ALERT: alert  [sig_handler] param err,signum: -12\n");
    EXPECT_EQ(capture_stderr([] { sig_handler(SIGINT); }), "");
    // The handler only writes its line and records the request; the
    // monitor sends the cancel between two exchanges.
    EXPECT_FALSE(cancel_was_requested());
    EXPECT_EQ(capture_stderr([] { sig_handler(SIGTERM); }), "ALERT: alert  [sig_handler] 取消信号 \n");
    EXPECT_TRUE(cancel_was_requested());
}

}  // namespace
