#pragma once
// Following a submitted job to its end with the scheduler's status lines,
// and the termination signal.
#include <csignal>
#include <string>

#include "backend/status.h"
#include "common/job_settings.h"
#include "protocol/comu_client.h"

// Submits `path` with its ticket and polls the task once a second, writing
// the task's progress for the scheduler; true only when the printer
// reported the task "FINISHED".
bool print_file(QVTComuClient& client, const JobSettings& settings, const std::string& path);

// SIGTERM handler. It only records the request: the cancel exchange runs in
// the monitor between two frames, so a frame in flight is never cut.
void sig_handler(int signum);
// Whether the handler has recorded a cancel request.
bool cancel_was_requested();

// Installs sig_handler for SIGTERM with SA_RESTART (the one-second sleep
// still ends early on the signal), and restores the default action.
void install_cancel_handler();
void remove_cancel_handler();
