#pragma once
// Helpers shared by the preparation stages.
#include <string>
#include <vector>

#include "common/command_runner.h"

namespace qvprep {

// A path as Ghostscript's output file name: Ghostscript reads '%' in output
// names as a format character, so a literal one is doubled. When
// `page_placeholder` is set, "%d" is appended after the escaping.
std::string output_name(const std::string& path, bool page_placeholder = false);

// A text made safe to put into one log line: control bytes become '?', so
// option text can never start a line of its own for the scheduler.
std::string printable(const std::string& text);

// The page count that pdfinfo reports for a PDF, or -1 when it cannot be read
// (logged with the command's status) or is more than a million (a damaged or
// hostile page tree).
long pdf_pages(const std::string& path);

// Runs one external command of a stage. When it fails, writes `tag` +
// "command failed (exit status N): " + the command and returns false.
bool run_step(const qvcmd::Command& command, const std::string& tag);
// True when `file` exists and is not empty; otherwise writes `tag` +
// "output missing: " + the file name and returns false. A stage moves its
// working path only onto a file that passed this.
bool output_present(const std::string& file, const std::string& tag);

// The files of `files` that exist and are not empty, in the same order.
std::vector<std::string> existing_files(const std::vector<std::string>& files);

// C's "%f": fixed notation, six decimals.
std::string fixed6(double value);

// The start of every join: Ghostscript's pdfwrite with each page's own
// orientation kept, then the output file.
qvcmd::Command join_command(const std::string& out);

// The most Ghostscript runs one stage may start for a job. Page selection
// in reverse order costs a run per page and a poster a run per tile. The
// job's time budget already bounds how long such a job holds the queue;
// this count refuses it before the first run, instead of spending the
// whole budget and filling the job directory with cut files first.
constexpr long kMaxGhostscriptRuns = 10000;
// True when `runs` is within kMaxGhostscriptRuns; otherwise writes an ALERT
// line naming `what` and the count, and returns false.
bool within_run_limit(long runs, const std::string& what);

// Appends the input files of a join to `command`, a word each. A join of
// many files would pass the kernel's limit for one command, so past a few
// ten thousand bytes of names they go into `arg_file` (written here, one
// quoted name a line, owned like its directory) and the one word is "@"
// and that file, which Ghostscript reads as further arguments. False
// (after an ALERT line) when that file cannot be written.
bool join_inputs(const std::vector<std::string>& files, const std::string& arg_file, qvcmd::Command* command);

// Joins `files`, in order, into `out` with poppler's pdfunite, which copies
// the pages as they are instead of re-rendering them: a poster's hundreds of
// one-page tiles join in a second where a Ghostscript join of the same files
// costs more than cutting them. pdfunite keeps every input open and takes
// its names on the command line, so more than a few hundred files are
// joined in groups (`out` + "_u" + a number) and the groups then joined.
// Each run's command line is logged as `tag` + "sfcall: " + the command.
// False (after an ALERT line) when a run failed or wrote nothing.
bool unite(const std::vector<std::string>& files, const std::string& out, const std::string& tag);

// One page as pdfinfo reports it: its size in points and its /Rotate.
struct PageBox {
    double width = 0;
    double height = 0;
    int rotate = 0;  // 0, 90, 180 or 270
    // The size as the page is shown (and as Ghostscript lays it out):
    // a quarter turn swaps width and height.
    double shown_width() const { return rotate % 180 ? height : width; }
    double shown_height() const { return rotate % 180 ? width : height; }
};

// Every page's box, pages 1 to `pages`, from "pdfinfo -f 1 -l N". Only the
// lines after pdfinfo's own "Pages:" line count: the document's metadata
// comes before it and may hold text shaped like a page line. False (after an
// ALERT line) when a page's size cannot be read.
bool page_boxes(const std::string& path, long pages, std::vector<PageBox>* boxes);

}  // namespace qvprep
