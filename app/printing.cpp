#include "printing.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/command_runner.h"
#include "devices.h"
#include "driver_log.h"
#include "ipp_options.h"
#include "job/job_dir.h"
#include "job/prepare_job.h"
#include "job/task.h"
#include "job_turns.h"
#include "page_count.h"
#include "printer_conditions.h"
#include "printer_reasons.h"
#include "restart.h"
#include "tiff_pages.h"

namespace qvapp {
namespace {

std::atomic<int> g_retry_ms{10000};

// The printer's address, from the printer itself: the device handle is
// PAPPL's, which may close it while a job still runs.
bool printer_address(pappl_job_t* job, qvjob::DeviceAddress* uri) {
    pappl_printer_t* printer = papplJobGetPrinter(job);
    const char* text = papplPrinterGetDeviceURI(printer);
    // The application's own check: host names and socket:// too (the name
    // is looked up when the job connects).
    const UriCheck check = check_device_uri(text ? text : "", papplPrinterGetDriverName(printer), false);
    if (check.ok) *uri = check.device;
    return check.ok;
}

bool system_running(pappl_job_t* job) {
    return papplSystemIsRunning(papplPrinterGetSystem(papplJobGetPrinter(job))) && !stopping();
}

// Sleeps up to `seconds` in short steps, ending early when the job is
// cancelled or the application stops.
void wait_for(pappl_job_t* job, double seconds) {
    const int steps = static_cast<int>(seconds * 10);
    for (int i = 0; i < steps && !papplJobIsCanceled(job) && system_running(job); ++i) {
        timespec step{0, 100 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

// Where the application's job directories go, inside TMPDIR or /tmp: the
// tools' account must reach them, and the spool directory is closed.
const char kJobBase[] = "qv-printer-app";

// The directory PAPPL spools the job's document in, which a restart finds
// again: the job's task journal goes there.
std::string spool_directory(pappl_job_t* job) {
    const char* file = papplJobGetFilename(job);
    if (file) {
        std::string path = file;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) return path.substr(0, slash);
    }
    return papplGetTempDir();
}

std::string job_tag(pappl_job_t* job) {
    return "qvjob-" + std::to_string(papplPrinterGetID(papplJobGetPrinter(job))) + "-" +
           std::to_string(papplJobGetID(job));
}

const char* sides_keyword(pappl_sides_t sides) {
    switch (sides) {
    case PAPPL_SIDES_TWO_SIDED_LONG_EDGE:
        return "two-sided-long-edge";
    case PAPPL_SIDES_TWO_SIDED_SHORT_EDGE:
        return "two-sided-short-edge";
    default:
        return "one-sided";
    }
}

const char* scaling_keyword(pappl_scaling_t scaling) {
    switch (scaling) {
    case PAPPL_SCALING_NONE:
        return "none";
    case PAPPL_SCALING_FIT:
        return "fit";
    case PAPPL_SCALING_FILL:
        return "fill";
    case PAPPL_SCALING_AUTO_FIT:
        return "auto-fit";
    default:
        return "auto";
    }
}

std::string printer_default_keyword(pappl_job_t* job, const char* name);

// A keyword job attribute, else the value PAPPL resolved for a driver
// attribute, else the printer's default, else "".
std::string keyword_value(pappl_job_t* job, pappl_pr_options_t* options, const char* name) {
    if (const char* value = ippGetString(papplJobGetAttribute(job, name), 0, nullptr)) return value;
    if (const char* value = cupsGetOption(name, options->num_vendor, options->vendor)) return value;
    return printer_default_keyword(job, (std::string(name) + "-default").c_str());
}

// The printer's default for one of the driver's own attributes, as the
// administrator set it (PAPPL 1.3 does not hand these to the job's options).
int printer_default_integer(pappl_job_t* job, const char* name, int fallback) {
    ipp_t* attrs = papplPrinterGetDriverAttributes(papplJobGetPrinter(job));
    int value = fallback;
    if (ipp_attribute_t* attr = ippFindAttribute(attrs, name, IPP_TAG_ZERO)) {
        if (ippGetValueTag(attr) == IPP_TAG_INTEGER)
            value = ippGetInteger(attr, 0);
        else if (const char* text = ippGetString(attr, 0, nullptr))
            value = std::atoi(text);
    }
    ippDelete(attrs);
    return value;
}

std::string printer_default_keyword(pappl_job_t* job, const char* name) {
    ipp_t* attrs = papplPrinterGetDriverAttributes(papplJobGetPrinter(job));
    std::string value;
    if (const char* text = ippGetString(ippFindAttribute(attrs, name, IPP_TAG_ZERO), 0, nullptr)) value = text;
    ippDelete(attrs);
    return value;
}

IppJob ipp_job(pappl_job_t* job, pappl_pr_options_t* options, const qvjob::DeviceAddress& uri, bool tiff) {
    IppJob values;
    values.id = papplJobGetID(job);
    if (const char* name = papplJobGetName(job)) values.name = name;
    if (const char* user = papplJobGetUsername(job)) values.user = user;
    values.device_address = uri.address;
    values.copies = options->copies;
    values.sides = sides_keyword(options->sides);
    // PAPPL applies sides-default only to documents it knows to have more
    // than one page, which it never knows of a PDF.
    if (!papplJobGetAttribute(job, "sides")) {
        pappl_pr_driver_data_t data;
        papplPrinterGetDriverData(papplJobGetPrinter(job), &data);
        values.sides = sides_keyword(data.sides_default);
    }

    // PAPPL resolves "auto" colour from the document, which a PDF job does
    // not look into; the printer decides from the document itself.
    values.color_mode = keyword_value(job, options, "print-color-mode");
    if (values.color_mode.empty()) {
        pappl_pr_driver_data_t data;
        papplPrinterGetDriverData(papplJobGetPrinter(job), &data);
        values.color_mode = (data.color_default & (PAPPL_COLOR_MODE_MONOCHROME | PAPPL_COLOR_MODE_AUTO_MONOCHROME))
                                ? "monochrome"
                                : "auto";
    }
    values.media = options->media.size_name;
    values.media_width = options->media.size_width;
    values.media_length = options->media.size_length;
    values.media_source = options->media.source;
    values.orientation = static_cast<int>(options->orientation_requested);
    if (ipp_attribute_t* ranges = papplJobGetAttribute(job, "page-ranges")) {
        for (int i = 0; i < ippGetCount(ranges); ++i) {
            int last = 0;
            int first = ippGetRange(ranges, i, &last);
            values.page_ranges.emplace_back(first, last);
        }
    }
    if (ipp_attribute_t* up = papplJobGetAttribute(job, "number-up"))
        values.number_up = ippGetInteger(up, 0);
    else
        values.number_up = printer_default_integer(job, "number-up-default", 1);
    values.number_up_direction = keyword_value(job, options, "presentation-direction-number-up");
    if (values.number_up_direction.empty())
        values.number_up_direction = printer_default_keyword(job, "presentation-direction-number-up-default");
    values.document_handling = keyword_value(job, options, "multiple-document-handling");
    values.print_scaling = scaling_keyword(options->print_scaling);
    values.resolution = options->printer_resolution[0];
    // PAPPL 1.3 derives the resolution of a job that names neither from
    // print-quality alone; the administrator's printer-resolution-default
    // counts for the documents we prepare ourselves.
    if (!papplJobGetAttribute(job, "printer-resolution") && !papplJobGetAttribute(job, "print-quality")) {
        pappl_pr_driver_data_t data;
        papplPrinterGetDriverData(papplJobGetPrinter(job), &data);
        if (data.quality_default == IPP_QUALITY_NORMAL && data.x_default > 0) values.resolution = data.x_default;
    }
    values.tiff = tiff;
    return values;
}

// Follows the task for a PAPPL job: cancel comes from IPP Cancel-Job, the
// task's states become the job's state message, and the task id is kept
// where a restart finds it.
class JobObserver : public qvjob::TaskObserver {
public:
    JobObserver(pappl_job_t* job, const TaskJournal& journal) : job_(job), journal_(journal) {}
    bool cancel_requested() override { return papplJobIsCanceled(job_); }
    void task_accepted(const std::string& task_id) override {
        task_id_ = task_id;
        if (!journal_.write(task_id))
            papplLogJob(job_, PAPPL_LOGLEVEL_WARN, "Cannot record task %s in %s.", task_id.c_str(),
                        journal_.path().c_str());
        papplLogJob(job_, PAPPL_LOGLEVEL_INFO, "The printer took the job as task %s.", task_id.c_str());
        papplJobSetMessage(job_, "Sent to the printer (task %s).", task_id.c_str());
    }
    void follow(const std::string& task_id) {
        task_id_ = task_id;
        papplLogJob(job_, PAPPL_LOGLEVEL_INFO, "Following task %s, which the printer took before the restart.",
                    task_id.c_str());
        papplJobSetMessage(job_, "Following task %s at the printer.", task_id.c_str());
    }
    void task_state(const TaskState& task) override {
        const std::string& state = task.name;
        if (state == last_) return;
        last_ = state;
        papplLogJob(job_, PAPPL_LOGLEVEL_INFO, "Task %s: %s", task_id_.c_str(), state.c_str());
        if (state == "STARTED")
            papplJobSetMessage(job_, "Printing (task %s).", task_id_.c_str());
        else if (state == "QUEUED")
            papplJobSetMessage(job_, "The printer has the document (task %s).", task_id_.c_str());
        else
            papplJobSetMessage(job_, "Task %s: %s.", task_id_.c_str(), state.c_str());
    }
    void pause(double seconds) override { wait_for(job_, seconds); }
    bool keep_following() override { return system_running(job_); }

private:
    pappl_job_t* job_;
    const TaskJournal& journal_;
    std::string task_id_;
    std::string last_;
};

// Connects to the printer, trying again while it cannot be reached, as
// IPP Everywhere printers keep a job waiting for an offline device. Gives up
// only when the job is cancelled or the application stops.
std::unique_ptr<QVTComuClient> connect_printer(pappl_job_t* job, const qvjob::DeviceAddress& uri) {
    pappl_printer_t* printer = papplJobGetPrinter(job);
    for (int attempt = 1;; ++attempt) {
        if (papplJobIsCanceled(job) || !system_running(job)) return nullptr;
        std::unique_ptr<QVTComuClient> client = qvjob::make_client(resolved(uri));
        if (client->connect_device() >= 0) {
            if (attempt > 1) papplLogJob(job, PAPPL_LOGLEVEL_INFO, "The printer answers again.");
            papplPrinterSetReasons(printer, PAPPL_PREASON_NONE, PAPPL_PREASON_OFFLINE);
            return client;
        }
        client.reset();
        papplPrinterSetReasons(printer, PAPPL_PREASON_OFFLINE, PAPPL_PREASON_NONE);
        const double retry = g_retry_ms.load() / 1000.0;
        papplLogJob(job, PAPPL_LOGLEVEL_WARN, "The printer at %s does not answer (attempt %d); trying again in %.0f s.",
                    uri.address.c_str(), attempt, retry);
        papplJobSetMessage(job, "Waiting for the printer to come online.");
        wait_for(job, retry);
    }
}

// Maps the task's end onto the job and the printer; true unless the job is
// to end aborted.
bool finish(pappl_job_t* job, const qvjob::TaskOutcome& outcome) {
    using qvjob::TaskOutcome;
    pappl_printer_t* printer = papplJobGetPrinter(job);
    const char* task = outcome.task_id.c_str();
    switch (outcome.kind) {
    case TaskOutcome::Finished:
        show_printer_condition(printer, PAPPL_PREASON_NONE);
        papplJobSetMessage(job, "Printed (task %s).", task);
        return true;
    case TaskOutcome::Cancelled:
        if (outcome.cancel_accepted)
            papplJobSetMessage(job, "Cancelled at the printer (task %s).", task);
        else
            papplJobSetMessage(job, "Cancelled; the printer answered: %s", outcome.cancel_text.c_str());
        papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Cancel request for task %s sent; printer answered \"%s\".", task,
                    outcome.cancel_text.c_str());
        return true;
    case TaskOutcome::CancelledAtPrinter:
        papplJobSetReasons(job, PAPPL_JREASON_JOB_CANCELED_AT_DEVICE, PAPPL_JREASON_NONE);
        papplJobSetMessage(job, "Cancelled at the printer (task %s).", task);
        papplJobCancel(job);
        return true;
    case TaskOutcome::Suspended:
        papplJobSetMessage(job, "The printer suspended task %s.", task);
        break;
    case TaskOutcome::TaskError:
        // Not a condition the user can clear (those wait, see deliver):
        // the printer's own text ends the job.
        show_printer_condition(printer, reasons_for_cause(outcome.state.cause));
        papplJobSetMessage(job, "Printer error: %s", outcome.state.cause.c_str());
        break;
    case TaskOutcome::NotSent:
    case TaskOutcome::NoTaskId:
        papplJobSetMessage(job, "The document could not be sent to the printer.");
        break;
    case TaskOutcome::Refused:
        papplJobSetMessage(job, "The printer refused the job: %s", outcome.refusal.description.c_str());
        break;
    case TaskOutcome::Lost:
        papplJobSetMessage(job, "The printer stopped answering about task %s.", task);
        break;
    case TaskOutcome::Unprintable:
        papplJobSetMessage(job, "The printer cannot print task %s.", task);
        break;
    case TaskOutcome::Abandoned:
        papplJobSetMessage(job, "The printer application stopped while the printer had task %s.", task);
        break;
    }
    papplJobSetReasons(job, PAPPL_JREASON_ERRORS_DETECTED, PAPPL_JREASON_NONE);
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", papplJobGetMessage(job));
    return false;
}

// How a job's work ended: with its result, or stopped at a safe point for a
// restart (its thread then parks once its files are gone).
struct Delivery {
    bool parked = false;
    bool result = false;
    int pages_sent = 0;
    const char* why = "";
    static Delivery ended(bool result, int pages = 0) { return {false, result, pages, ""}; }
    static Delivery park(const char* why) { return {true, false, 0, why}; }
};

// Hands the prepared file to the printer and follows it to its end. A
// printer condition the user can fix keeps the job waiting, and the
// document is sent again once the printer can take a task.
Delivery deliver(pappl_job_t* job, const qvjob::DeviceAddress& uri, const JobSettings& settings,
                 const std::string& path, int pages) {
    using qvjob::TaskOutcome;
    pappl_printer_t* printer = papplJobGetPrinter(job);
    const TaskJournal journal(spool_directory(job), papplPrinterGetID(printer), papplJobGetID(job));
    for (;;) {
        std::unique_ptr<QVTComuClient> client = connect_printer(job, uri);
        if (!client) {
            if (papplJobIsCanceled(job)) {
                journal.remove();
                return Delivery::ended(true);
            }
            if (stopping()) return Delivery::park("waiting for the printer");
            papplJobSetMessage(job, "The printer application stopped before the printer answered.");
            return Delivery::ended(false);
        }
        JobObserver observer(job, journal);
        qvjob::TaskOutcome outcome;
        const std::string earlier_task = journal.read();
        if (!earlier_task.empty()) {
            // The printer took this document before the restart: follow
            // that task, never send the document a second time.
            observer.follow(earlier_task);
            outcome = qvjob::follow_task(*client, earlier_task, observer);
        } else {
            papplJobSetMessage(job, "Sending the document to the printer.");
            outcome = qvjob::run_task(*client, settings, path, observer);
        }
        client.reset();  // closes the connection or releases the USB device

        if (outcome.kind == TaskOutcome::Abandoned && stopping()) return Delivery::park("following the printer's task");
        if (outcome.kind == TaskOutcome::TaskError) {
            const std::string& cause = outcome.state.cause;
            const pappl_preason_t reason = reasons_for_cause(cause);
            if (is_printer_condition(reason)) {
                // The failed task is over at the printer; the job is not.
                journal.remove();
                show_printer_condition(printer, reason);
                papplJobSetReasons(job, PAPPL_JREASON_PRINTER_STOPPED, PAPPL_JREASON_NONE);
                papplJobSetMessage(job, "Stopped: %s. The job is sent again once the printer is ready.",
                                   cause.c_str());
                papplLogJob(job, PAPPL_LOGLEVEL_WARN, "Task %s stopped: %s; waiting for the printer to be ready.",
                            outcome.task_id.c_str(), cause.c_str());
                const ReadyWait ready = wait_until_ready(job, uri, kConditionPollSeconds);
                if (ready == ReadyWait::Cancelled) return Delivery::ended(true);
                if (ready == ReadyWait::Stopping) return Delivery::park("waiting for a printer condition to clear");
                show_printer_condition(printer, PAPPL_PREASON_NONE);
                papplJobSetReasons(job, PAPPL_JREASON_NONE, PAPPL_JREASON_PRINTER_STOPPED);
                papplLogJob(job, PAPPL_LOGLEVEL_INFO, "The printer is ready again; sending the job again.");
                continue;
            }
        }
        journal.remove();
        const bool result = finish(job, outcome);
        return Delivery::ended(result, outcome.kind == TaskOutcome::Finished ? pages : 0);
    }
}

// Leaves job-impressions-completed at the pages the printer took. PAPPL
// counts on its own: one per raster page it renders, and one more after a
// document went through the print-file callback.
void count_pages_sent(pappl_job_t* job, int pages_sent, bool pappl_adds_one) {
    const int target = pages_sent - (pappl_adds_one ? 1 : 0);
    papplJobSetImpressionsCompleted(job, target - papplJobGetImpressionsCompleted(job));
}

// The raster pages of one job on their way into a TIFF file; the job's own
// data (papplJobSetData), never the printer's.
class RasterJob {
public:
    RasterJob(pappl_job_t* job, std::unique_ptr<JobTurn> turn)
        : turn_(std::move(turn)), dir_(kJobBase, job_tag(job)), tiff_(dir_.create_file(kTiffName), kTiffName) {}
    bool valid() const { return dir_.valid() && tiff_.valid(); }
    TiffPages& tiff() { return tiff_; }
    std::string path() const { return dir_.file(kTiffName); }
    JobTurn& turn() { return *turn_; }

private:
    static constexpr const char* kTiffName = "document.tif";
    std::unique_ptr<JobTurn> turn_;  // given back last, after the files went
    qvjob::JobDirectory dir_;  // declared before the file: the file is closed before its directory goes
    TiffPages tiff_;
};

RasterJob* raster_of(pappl_job_t* job) { return static_cast<RasterJob*>(papplJobGetData(job)); }

// Takes the job's raster state off the job; it goes when the owner does.
std::unique_ptr<RasterJob> take_raster(pappl_job_t* job) {
    std::unique_ptr<RasterJob> raster(raster_of(job));
    papplJobSetData(job, nullptr);
    return raster;
}

// A raster job that this thread does not print: a second thread PAPPL
// started for a job already printing, or a job cancelled while it waited.
// Its pages are rendered by PAPPL and dropped here.
struct SkippedRaster {
    pappl_job_t* job = nullptr;
    bool result = true;
    int impressions = -1;  // to restore at the end; -1: pages sent, 0
};
thread_local SkippedRaster t_skipped;

bool skipping(pappl_job_t* job) { return t_skipped.job == job; }

// PAPPL ends a raster job whose page callback failed without calling the
// job's end: its files and its turn go now.
void abandon_raster(pappl_job_t* job) {
    count_pages_sent(job, 0, false);
    take_raster(job).reset();
}

// Stops a raster job for the restart: its files go, then its thread parks.
[[noreturn]] void park_raster(pappl_job_t* job) {
    take_raster(job).reset();
    park(job, "rendering its pages");
}

Delivery print_pdf_in_turn(pappl_job_t* job, pappl_pr_options_t* options, const qvjob::DeviceAddress& uri) {
    const char* spooled = papplJobGetFilename(job);
    if (!spooled) {
        papplJobSetMessage(job, "No document for this job.");
        return Delivery::ended(false);
    }
    qvjob::JobDirectory dir(kJobBase, job_tag(job));
    std::string path = dir.file("document");
    if (!dir.valid() || !dir.copy_in(spooled, "document")) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot make a private copy of the document in %s.",
                    dir.valid() ? dir.path().c_str() : kJobBase);
        papplJobSetMessage(job, "Cannot make a private copy of the document.");
        return Delivery::ended(false);
    }
    JobSettings settings = read_job_settings(option_map(ipp_job(job, options, uri, false)));
    const int pages = pdf_page_count(path);
    if (pages > 0) papplJobSetImpressions(job, pages);
    if (papplJobIsCanceled(job)) return Delivery::ended(true);
    if (stopping()) return Delivery::park("before preparing the document");

    papplJobSetMessage(job, "Preparing the document.");
    qvcmd::start_job_budget();
    const qvjob::Preparation prepared = qvjob::prepare_job(settings, path);
    if (papplJobIsCanceled(job)) return Delivery::ended(true);
    if (stopping()) return Delivery::park("after preparing the document");
    // Never send a half-prepared document, nor one the tools could not
    // read or finish in time.
    if (prepared.verdict == qvjob::Preparation::TimedOut) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "A document tool ran past its time limit.");
        papplJobSetMessage(job, "The document took too long to prepare; it was not printed.");
        return Delivery::ended(false);
    }
    if (prepared.verdict == qvjob::Preparation::Unsendable) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Preparation stopped at %s.",
                    prepare_stage_name(prepared.result.stopped));
        switch (prepared.result.stopped) {
        case PrepareStage::Document:
            papplJobSetMessage(job, "The document cannot be read: it needs a password or is damaged.");
            break;
        case PrepareStage::PageSelection:
            papplJobSetMessage(job, "The pages asked for could not be selected from this document.");
            break;
        case PrepareStage::Scaling:
            papplJobSetMessage(job, "The document could not be scaled to the paper.");
            break;
        default:
            papplJobSetMessage(job, "The document cannot be printed: it needs a password, is damaged, or the "
                                    "page selection or scaling failed.");
            break;
        }
        return Delivery::ended(false);
    }
    settings.landscape = settings.landscape || prepared.result.landscape;
    return deliver(job, uri, settings, path, pages > 0 ? pages : 0);
}

}  // namespace

void set_retry_interval(double seconds) {
    g_retry_ms = seconds < 0.1 ? 100 : static_cast<int>(seconds * 1000);
}

bool print_pdf(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*) {
    JobLogScope log(job);
    JobTurn turn(job);
    switch (turn.kind()) {
    case JobTurn::Kind::Duplicate:
        count_pages_sent(job, turn.impressions(), true);
        return turn.result();
    case JobTurn::Kind::Cancelled:
        count_pages_sent(job, 0, true);
        return true;
    case JobTurn::Kind::Stopping:
        park(job, "waiting for its turn");
    case JobTurn::Kind::Granted:
        break;
    }
    qvjob::DeviceAddress uri;
    if (!printer_address(job, &uri)) {
        papplJobSetMessage(job, "The printer's device URI cannot be used.");
        turn.release(false, 0);
        return false;
    }
    // Everything the job made is gone before its thread parks.
    const Delivery delivery = print_pdf_in_turn(job, options, uri);
    if (delivery.parked) park(job, delivery.why);
    count_pages_sent(job, delivery.pages_sent, true);
    turn.release(delivery.result, delivery.pages_sent);
    return delivery.result;
}

bool raster_start_job(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*) {
    JobLogScope log(job);
    t_skipped = SkippedRaster{};
    auto turn = std::make_unique<JobTurn>(job);
    switch (turn->kind()) {
    case JobTurn::Kind::Duplicate:
        t_skipped = SkippedRaster{job, turn->result(), turn->impressions()};
        return true;
    case JobTurn::Kind::Cancelled:
        t_skipped = SkippedRaster{job, true, 0};
        return true;
    case JobTurn::Kind::Stopping:
        park(job, "waiting for its turn");
    case JobTurn::Kind::Granted:
        break;
    }
    // The paper probe of this job's ticket draws on a budget of its own.
    qvcmd::start_job_budget();
    // A job that PAPPL ended between its pages may have left its state.
    take_raster(job).reset();
    auto raster = std::make_unique<RasterJob>(job, std::move(turn));
    if (!raster->valid()) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot create the job's TIFF file.");
        return false;
    }
    papplJobSetData(job, raster.release());
    return true;
}

bool raster_start_page(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned page) {
    if (skipping(job)) return true;
    if (stopping()) park_raster(job);
    RasterJob* raster = raster_of(job);
    if (!raster) return false;
    const auto& header = options->header;
    PageFormat format;
    format.width = header.cupsWidth;
    format.height = header.cupsHeight;
    format.bits_per_pixel = header.cupsBitsPerPixel;
    format.black_is_one = header.cupsColorSpace == CUPS_CSPACE_K;
    format.x_dpi = header.HWResolution[0];
    format.y_dpi = header.HWResolution[1];
    if (!raster->tiff().start_page(format) || raster->tiff().bytes_per_line() > header.cupsBytesPerLine) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u: cannot write %ux%u pixels of %u bits to TIFF.", page,
                    format.width, format.height, format.bits_per_pixel);
        abandon_raster(job);
        return false;
    }
    return true;
}

bool raster_write_line(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned y,
                       const unsigned char* line) {
    if (skipping(job)) return true;
    if (stopping()) park_raster(job);
    RasterJob* raster = raster_of(job);
    if (raster && raster->tiff().write_line(y, line)) return true;
    abandon_raster(job);
    return false;
}

bool raster_end_page(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned page) {
    if (skipping(job)) return true;
    if (stopping()) park_raster(job);
    RasterJob* raster = raster_of(job);
    if (!raster || !raster->tiff().end_page()) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u could not be written to the TIFF file.", page);
        abandon_raster(job);
        return false;
    }
    return true;
}

bool raster_end_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*) {
    JobLogScope log(job);
    if (skipping(job)) {
        const SkippedRaster skipped = t_skipped;
        t_skipped = SkippedRaster{};
        count_pages_sent(job, skipped.impressions < 0 ? 0 : skipped.impressions, false);
        return skipped.result;
    }
    if (stopping()) park_raster(job);
    // Taken off the job: whatever happens now, the file and its directory
    // go when this job is done with them, and then its turn.
    std::unique_ptr<RasterJob> raster = take_raster(job);
    if (!raster) return false;
    const unsigned pages = raster->tiff().pages();
    if (!raster->tiff().close()) {
        papplJobSetMessage(job, "The pages could not be written to a TIFF file.");
        count_pages_sent(job, 0, false);
        return false;
    }
    if (papplJobIsCanceled(job)) {
        count_pages_sent(job, 0, false);
        raster->turn().release(true, 0);
        return true;
    }
    qvjob::DeviceAddress uri;
    if (!printer_address(job, &uri)) {
        papplJobSetMessage(job, "The printer's device URI cannot be used.");
        count_pages_sent(job, 0, false);
        return false;
    }
    IppJob values = ipp_job(job, options, uri, true);
    // PAPPL's image filters render every copy as pages of their own (raster
    // documents come with one copy of their pages: the printer makes those).
    const char* format = papplJobGetFormat(job);
    if (format && (std::strcmp(format, "image/jpeg") == 0 || std::strcmp(format, "image/png") == 0))
        values.copies = 1;
    const Delivery delivery =
        deliver(job, uri, read_job_settings(option_map(values)), raster->path(), static_cast<int>(pages));
    if (delivery.parked) {
        raster.reset();
        park(job, delivery.why);
    }
    count_pages_sent(job, delivery.pages_sent, false);
    raster->turn().release(delivery.result, delivery.pages_sent);
    return delivery.result;
}

}  // namespace qvapp
