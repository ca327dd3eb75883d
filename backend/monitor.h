#pragma once
// Following a submitted job to its end, and the termination signal.
#include <csignal>
#include <string>

#include "protocol/comu_client.h"
#include "common/job_settings.h"
#include "backend/status.h"

extern QVTComuClient* comuClient;
extern std::string print_task_id;
extern bool task_cancled;  // name kept as existing code knows it

// Submits `path` with its ticket and polls the task once a second; true only
// when the printer reported the task "FINISHED".
bool print_file(QVTComuClient* client, const JobSettings& settings, std::string path);

// SIGTERM handler. It only records the request: the cancel exchange runs in
// the monitor between two frames, so a frame in flight is never cut.
void sig_handler(int signum);

// Installs sig_handler for SIGTERM with SA_RESTART (the one-second sleep
// still ends early on the signal), and restores the default action; the
// client must not be reachable from the handler after it is destroyed.
void install_cancel_handler();
void remove_cancel_handler();
