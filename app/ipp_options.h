#pragma once
// From an IPP job's attributes to the Option map that the document
// preparation and the job ticket read, with the same keys and values the
// backend gets from its PPD and the scheduler's options.
#include <string>
#include <utility>
#include <vector>

#include "common/option_map.h"

namespace qvapp {

// What an IPP job asks for, reduced to plain values (absent attributes keep
// the defaults, which are the PPD's defaults).
struct IppJob {
    int id = 0;
    std::string name;
    std::string user;
    std::string device_address;  // the URI without its scheme
    int copies = 1;
    std::string sides;                       // "one-sided", "two-sided-long-edge", ...
    std::string color_mode;                  // print-color-mode keyword
    std::string media;                       // PWG self-describing size name
    int media_width = 0, media_length = 0;   // hundredths of millimetres
    std::string media_source;                // "auto", "manual", "tray-1", ...
    int orientation = 0;                     // orientation-requested enum, 0 when absent
    std::vector<std::pair<int, int>> page_ranges;
    int number_up = 1;
    std::string number_up_direction;         // presentation-direction-number-up
    std::string print_scaling;               // "auto", "fit", "none", ...
    std::string document_handling;           // multiple-document-handling
    int resolution = 600;                    // dots per inch
    bool tiff = false;                       // the document sent is TIFF, not PDF
};

// The Option map for a job: the keys of the backend's Option map with the
// values its PPD would give for the same choices.
OptionMap option_map(const IppJob& job);

// The PPD page size name for a PWG size name ("iso_a4_210x297mm" -> "A4"),
// or "" when the printer has no such named size.
std::string ppd_page_size(const std::string& pwg_name);

// "1-3,5" for the ranges 1-3 and 5-5.
std::string page_ranges_text(const std::vector<std::pair<int, int>>& ranges);

// The ticket's n-up page order for a presentation-direction-number-up value.
std::string number_up_layout(const std::string& direction);

}  // namespace qvapp
