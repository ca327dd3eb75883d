#include "backend/monitor.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "backend/page_report.h"
#include "common/child_process.h"
#include "common/log.h"
#include "backend/messages.h"
#include "job/task.h"

namespace {

// The one thing the handler and the job share. A request that lands before
// the printer named the task stays pending: the upload and the wait for the
// task id finish, and the cancel goes out as soon as there is a task to
// cancel.
volatile sig_atomic_t g_cancel_requested = 0;

// The task's progress as the scheduler shows it to the user.
class SchedulerReport : public qvjob::TaskObserver {
public:
    explicit SchedulerReport(const PrintedPages& printed) : printed_(printed) {}
    bool cancel_requested() override { return g_cancel_requested != 0; }
    void task_accepted(const std::string&) override {}
    void task_state(const TaskState& state) override {
        report_task_state(state);
        // The scheduler's page accounting counts what the printer printed.
        if (state.kind == TaskState::Kind::Finished) report_printed_pages(printed_);
    }
    // One second, ended early by the signal so that a cancel is not
    // delayed.
    void pause(double seconds) override {
        timespec ts{static_cast<time_t>(seconds), 0};
        nanosleep(&ts, nullptr);
    }

private:
    PrintedPages printed_;
};

}  // namespace

void sig_handler(int signum) {
    int saved_errno = errno;
    if (signum < 0) {
        // Signal-safe formatting of the number.
        char text[96] = "";
        size_t len = 0;
        for (const char* lead = qvback::text(qvback::Msg::SignalBadNumber); *lead && len < sizeof text - 24; ++lead)
            text[len++] = *lead;
        char digits[24];
        int n = 0;
        unsigned long v = static_cast<unsigned long>(-static_cast<long>(signum));
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n > 0) text[len++] = digits[--n];
        text[len] = '\0';
        qvlog::err_signal_safe(text);
    } else if (signum == SIGTERM) {
        qvlog::err_signal_safe(qvback::text(qvback::Msg::SignalCancel));
        // The ticket's paper probe may be running: no tool outlives a cancel.
        qvchild::kill_running_child();
        g_cancel_requested = 1;
    }
    errno = saved_errno;
}

bool cancel_was_requested() { return g_cancel_requested != 0; }

void install_cancel_handler() {
    struct sigaction sa {};
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART keeps plain reads and writes going; the one-second sleep
    // and timed socket waits still return early, and the transports retry
    // those on EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
}

void remove_cancel_handler() { signal(SIGTERM, SIG_DFL); }

bool print_file(QVTComuClient& client, const JobSettings& settings, const std::string& path) {
    // Counted before the upload: a cancel that cuts the count short also
    // cancels the task, so no printed page goes uncounted.
    SchedulerReport report(count_printed_pages(settings, path));
    return qvjob::run_task(client, settings, path, report).finished();
}
