#pragma once
// Document preparation: Ghostscript and pdfinfo runs that reshape the spooled
// PDF in the job directory, as the job's settings ask. Each stage that runs
// replaces the working path with its output; a stage whose program fails, or leaves no output, reports
// failure (with an ALERT line giving the cause) and leaves the working path
// on the document as it was.
#include <string>

#include "common/job_settings.h"

// The pipeline's stages, in the order they run. Document is the check that
// the document can be read at all, made before any stage that reads it.
enum class PrepareStage { None, Document, Picture, Landscape, Resolution, PageSelection, Scaling };

// A short name for log lines ("page selection").
const char* prepare_stage_name(PrepareStage stage);

struct PrepareResult {
    // The first stage that failed; None when every stage that ran succeeded.
    // After a failed image conversion, landscape detection or resolution
    // pass the stages after it still run, on the document as it stood.
    PrepareStage failed = PrepareStage::None;
    // The failure that leaves nothing fit to send, where the pipeline
    // stopped: a document that cannot print (it needs a password, or
    // Ghostscript makes no page of it), a selection that selects no page
    // of the document, or a page selection or scaling that failed, whose
    // half-done result would print the wrong pages or sizes.
    PrepareStage stopped = PrepareStage::None;
    // The landscape detection ran and found the first page, as shown, at
    // least as wide as tall: the job's binding edge turns (JobSettings).
    bool landscape = false;
    bool ok() const { return failed == PrepareStage::None; }
    bool sendable() const { return stopped == PrepareStage::None; }
};

PrepareResult prepare_document(const JobSettings& settings, std::string& path);

// The odd (first 1) or even (first 2) page numbers, each followed by ",";
// empty when there are none or the page count cannot be read.
std::string getpages(std::string path, int first);
// As getpages, but false when the page count cannot be read.
bool page_list(const std::string& path, int first, std::string* list);

// True when the first page, as shown (its /Rotate counted), is at least as
// wide as tall; false otherwise or when its size cannot be read.
bool is_nolandscape(std::string path);
// As is_nolandscape, but false when the size cannot be read (the cause is
// logged) and the answer in `landscape` otherwise.
bool read_landscape(const std::string& path, bool* landscape);

// False (after an ALERT line that names the cause) when the document cannot
// print: a PDF that needs a user password ("needs a password"), or a
// document of which Ghostscript makes no page ("not a printable document").
// What pdfinfo opens passes as it is; anything else (PostScript, a PDF with a
// damaged cross-reference table) passes as Ghostscript's rewrite, which
// then replaces `path`. A pdfinfo that cannot be started gives no verdict
// (true); the stages that need it report that themselves.
bool document_printable(std::string& path);

// Page selection; false when a Ghostscript run failed or wrote nothing.
bool set_page_ranges(std::string ranges, std::string& path);
bool set_page_ranges_reverse(std::string ranges, std::string& path);

// Resolution class, shrinking and poster enlargement; false when a
// Ghostscript run failed or wrote nothing. A value that selects nothing
// (unknown class, shrink of 0 % or less, too many tiles) is no failure: the
// document stays as it is.
bool Resolution(std::string value, std::string& path);
bool scale(const JobSettings& settings, std::string& path);
bool enlarge(const JobSettings& settings, std::string& path);
int get_file_counts(std::string path);
