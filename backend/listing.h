#pragma once
// Listing mode: find the printers of our brand on the network and on USB and
// print one device line per printer for the scheduler.
#include <cstddef>
#include <functional>
#include <string>

#include "common/option_map.h"

// The most device lines one listing writes: the network search's bound
// (4,096 printers, far above any real site) and the two USB product ids.
constexpr size_t kMaxListedDevices = 4096 + 2;

void findprinter(DiscoveryMap& found, std::string brand);
// The same, calling `network_done` with the map between the network and the
// USB search.
void findprinter(DiscoveryMap& found, const std::string& brand,
                 const std::function<void(const DiscoveryMap&)>& network_done);
// The device lines for `found` as written to standard output (no trailing
// newline; empty when nothing was found): at most `limit` lines, each with a
// safe address and a masked, bounded description.
std::string device_lines(const DiscoveryMap& found, const std::string& brand,
                         size_t limit = kMaxListedDevices);
// Runs the whole listing mode; returns the exit code (always 0).
int run_listing(const std::string& brand);
