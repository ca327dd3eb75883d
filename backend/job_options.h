#pragma once
// Gathering a job's settings into the Option map: device URI, command line,
// the queue's PPD defaults and the job's own options.
#include <string>

#include "common/option_map.h"

// Returns 0, or non-zero when the job has no device URI at all.
int init(OptionMap& options, char* argv[]);
void read_config_ppd(OptionMap& options, std::string text);
void read_config_options(OptionMap& options, std::string text);
std::string tosmall(std::string text);
// True for a key the backend sets itself; job options never replace it.
bool is_reserved_option(const std::string& key);
