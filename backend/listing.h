#pragma once
// Listing mode: find the printers of our brand on the network and on USB and
// print one device line per printer for the scheduler.
#include <string>

#include "common/option_map.h"

void findprinter(DiscoveryMap& found, std::string brand);
// The device lines for `found` as written to standard output (no trailing
// newline; empty when nothing was found).
std::string device_lines(const DiscoveryMap& found, const std::string& brand);
// Runs the whole listing mode; returns the exit code (always 0).
int run_listing(const std::string& brand);
