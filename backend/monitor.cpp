#include "backend/monitor.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/child_process.h"
#include "common/log.h"

QVTComuClient* comuClient = nullptr;
std::string print_task_id;
// The misspelt name is kept as existing code knows it.
bool task_cancled = false;

namespace {

// Set from the handler, read by the monitor between frames. A request that
// lands before the printer named the task stays pending: the upload and
// the wait for the task id finish, and the cancel goes out as soon as
// there is a task to cancel (the handler itself never reads print_task_id,
// a std::string that may be half-assigned when the signal lands).
volatile sig_atomic_t g_cancel_requested = 0;

// One second, ended early by a signal so that a cancel is not delayed.
void sleep_one_second() {
    timespec ts{1, 0};
    nanosleep(&ts, nullptr);
}

void run_cancel_exchange(QVTComuClient* client) {
    if (client->cancel_print_task(print_task_id) != 0) {
        // No request reached the printer, so no answer will come.
        qvlog::err("ALERT: alert  [sig_handler cancel]] ：取消请求发送失败 " + print_task_id);
        task_cancled = true;
        return;
    }
    std::string text;
    int answer = client->get_cancel_response(text);
    if (answer != 0)
        qvlog::err("ALERT: alert  [sig_handler cancel]] ：错误信息 " + text);
    else
        qvlog::err("ALERT: alert  [print]] ：任务已取消，ID为 " + print_task_id);
    task_cancled = true;
}

}  // namespace

void sig_handler(int signum) {
    int saved_errno = errno;
    if (signum < 0) {
        // Signal-safe formatting of the number.
        char text[96] = "ALERT: alert  [sig_handler] param err,signum: -";
        char digits[24];
        int n = 0;
        unsigned long v = static_cast<unsigned long>(-static_cast<long>(signum));
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        size_t len = 0;
        while (text[len]) ++len;
        while (n > 0) text[len++] = digits[--n];
        text[len] = '\0';
        qvlog::err_signal_safe(text);
    } else if (signum == SIGTERM) {
        qvlog::err_signal_safe("ALERT: alert  [sig_handler] 取消信号 ");
        // The ticket's paper probe may be running: no tool outlives a cancel.
        qvchild::kill_running_child();
        if (comuClient != nullptr) g_cancel_requested = 1;
    }
    errno = saved_errno;
}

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

void remove_cancel_handler() {
    signal(SIGTERM, SIG_DFL);
    comuClient = nullptr;
}

bool print_file(QVTComuClient* client, const JobSettings& settings, std::string path) {
    if (!client->print_file(path, settings)) {
        qvlog::err("ALERT: alert  [print]] ：打印任务失败！ ");
        return false;
    }
    if (!client->get_print_response(print_task_id)) {
        qvlog::err("ALERT: alert  [print]] ：错误信息 " + print_task_id);
        return false;
    }
    qvlog::err("ALERT: alert  [print]] ：任务ID " + print_task_id);

    bool finished = false;
    for (;;) {
        if (g_cancel_requested && !task_cancled) run_cancel_exchange(client);
        if (task_cancled) break;
        if (!client->query_print_state(print_task_id)) break;
        std::string state;
        if (!client->get_state_query_response(state)) {
            // An "ERROR" task hands back the printer's cause; show it to
            // the user, not only in the log.
            if (state.rfind("打印出错，错误原因：", 0) == 0) qvlog::err("INFO: " + state);
            break;
        }
        qvlog::err("INFO:  " + state);
        if (state == "STARTED") {
            qvlog::err("INFO: 打印任务启动 ");
        } else if (state == "QUEUED") {
            qvlog::err("INFO: 数据传输完毕 ");
        } else if (state == "CANCELED") {
            qvlog::err("INFO: 打印任务取消 ");
            break;
        } else if (state == "SUSPENDED") {
            qvlog::err("INFO: 打印任务中断 ");
            break;
        } else if (state == "FINISHED") {
            qvlog::err("INFO: 打印任务完成 ");
            finished = true;
            break;
        } else if (state.empty()) {
            qvlog::err("INFO:打印任务无法打印 ");
            break;
        }
        if (!g_cancel_requested) sleep_one_second();
    }
    return finished;
}
