#pragma once
// Job mode: options, spooling, preparation, hand-off, monitoring.

// Runs one job (argument count 6 or 7); returns the exit code.
int run_job(int argc, char* argv[]);
