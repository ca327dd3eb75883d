#pragma once
// The scheduler's page accounting: how many sheet sides a job printed, told
// with CUPS's "PAGE:" lines once the printer reports the task finished.
#include <string>

#include "common/job_settings.h"

struct PrintedPages {
    bool known = false;  // false: the document's page count could not be read
    long sides = 0;      // sheet sides of one copy
    long copies = 1;
};

// The sides the printer prints for `pages` pages sent with these settings:
// several pages share a side when the ticket asks the printer for n-up.
PrintedPages printed_pages(const JobSettings& settings, long pages);

// Reads the page count of the document that is sent (the PDF, or the TIFF
// of a TIFF job) and applies printed_pages.
PrintedPages count_printed_pages(const JobSettings& settings, const std::string& path);

// One "PAGE: <side> <copies>" line per side; nothing when not known.
void report_printed_pages(const PrintedPages& printed);
