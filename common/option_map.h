#pragma once
// The two ordered maps that travel between the subsystems.
#include <map>
#include <string>

// All of a job's settings. Keys from the PPD and the job's options are
// lower-cased; a missing key reads as the empty string (operator[]).
using OptionMap = std::map<std::string, std::string>;

// Device address -> printer description, filled by network and USB discovery.
using DiscoveryMap = std::map<std::string, std::string>;
