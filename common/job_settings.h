#pragma once
// A job's settings as values: read once from the Option map, then only
// read. The preparation stages and the job ticket take this, never the map
// (which stays as the record of what the job asked, for the option log).
#include <optional>
#include <string>

#include "common/option_map.h"

struct JobSettings {
    // "topicture": every page becomes an image when it is set and not "no";
    // exactly "no" lets the resolution pass run.
    bool picture = false;
    bool picture_no = false;
    // "colormodel": given at all, and one of the colour values ("RGB",
    // "Color", "COLOR").
    bool colour_given = false;
    bool colour = false;
    // The binding edge turns for landscape-shaped pages: set when the job
    // says so ("nolandscape" not empty); the job driver also sets it when the
    // preparation found the first page landscape.
    bool landscape = false;
    // "duplex" as given: "None", "DuplexTumble", "DuplexNoTumble", other,
    // or empty (not asked).
    std::string duplex;
    // "resolution": a class of Ghostscript's PDFSETTINGS ("600dpi", …).
    std::string resolution;
    // Page selection: "page-ranges", else "page-set"; "outputorder" reverse.
    std::string page_ranges;
    std::string page_set;
    bool reverse = false;
    // "qvsf": the scale in percent (its leading integer), none when empty
    // or "None".
    std::optional<long> scale;
    // The sheet in whole points ("pagesize.width", "pagesize.length"),
    // held to a range in which the layout arithmetic cannot overflow.
    long sheet_width = 0;
    long sheet_length = 0;
    // Ticket entries, as the job gave them.
    std::string copies;            // "print_copies"
    std::string page_size;         // "pagesize"
    std::string input_slot;        // "inputslot"
    bool collate = false;          // "collate" exactly "true"
    std::string toner_save;        // "tonersave"
    std::string binding;           // "binding"
    std::string number_up;         // "number-up"
    std::string number_up_layout;  // "number-up-layout"
    bool tiff = false;             // "format" exactly "tif"
    bool fit_to_page = true;       // "autopaper" not "no"
};

// Absent keys read as empty; the map is not changed.
JobSettings read_job_settings(const OptionMap& options);
