#include "printing.h"

#include <time.h>

#include <atomic>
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
#include "page_count.h"
#include "printer_reasons.h"
#include "tiff_pages.h"

namespace qvapp {
namespace {

std::atomic<int> g_retry_ms{10000};

DeviceHandle* handle_of(pappl_device_t* device) {
    return device ? static_cast<DeviceHandle*>(papplDeviceGetData(device)) : nullptr;
}

bool system_running(pappl_job_t* job) {
    return papplSystemIsRunning(papplPrinterGetSystem(papplJobGetPrinter(job)));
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

// A keyword job attribute, else the value PAPPL resolved for a driver
// attribute (its default included), else "".
std::string keyword_value(pappl_job_t* job, pappl_pr_options_t* options, const char* name) {
    if (const char* value = ippGetString(papplJobGetAttribute(job, name), 0, nullptr)) return value;
    if (const char* value = cupsGetOption(name, options->num_vendor, options->vendor)) return value;
    return "";
}

IppJob ipp_job(pappl_job_t* job, pappl_pr_options_t* options, const qvjob::DeviceAddress& uri, bool tiff) {
    IppJob values;
    values.id = papplJobGetID(job);
    if (const char* name = papplJobGetName(job)) values.name = name;
    if (const char* user = papplJobGetUsername(job)) values.user = user;
    values.device_address = uri.address;
    values.copies = options->copies;
    values.sides = sides_keyword(options->sides);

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
    else if (const char* up_default = cupsGetOption("number-up", options->num_vendor, options->vendor))
        values.number_up = atoi(up_default);
    values.number_up_direction = keyword_value(job, options, "presentation-direction-number-up");
    values.document_handling = keyword_value(job, options, "multiple-document-handling");
    values.print_scaling = scaling_keyword(options->print_scaling);
    values.resolution = options->printer_resolution[0];
    values.tiff = tiff;
    return values;
}

// Follows the task for a PAPPL job: cancel comes from IPP Cancel-Job, the
// task's states become the job's state message.
class JobObserver : public qvjob::TaskObserver {
public:
    explicit JobObserver(pappl_job_t* job) : job_(job) {}
    bool cancel_requested() override { return papplJobIsCanceled(job_); }
    void task_accepted(const std::string& task_id) override {
        task_id_ = task_id;
        papplLogJob(job_, PAPPL_LOGLEVEL_INFO, "The printer took the job as task %s.", task_id.c_str());
        papplJobSetMessage(job_, "Sent to the printer (task %s).", task_id.c_str());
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
        std::unique_ptr<QVTComuClient> client = qvjob::make_client(uri);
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
bool finish(pappl_job_t* job, const qvjob::TaskOutcome& outcome, int impressions) {
    using qvjob::TaskOutcome;
    pappl_printer_t* printer = papplJobGetPrinter(job);
    const char* task = outcome.task_id.c_str();
    switch (outcome.kind) {
    case TaskOutcome::Finished:
        papplPrinterSetReasons(printer, PAPPL_PREASON_NONE, kTaskConditionReasons);
        if (impressions > 0) papplJobSetImpressionsCompleted(job, impressions);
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
        papplPrinterSetReasons(printer, reasons_for_cause(outcome.state.cause), PAPPL_PREASON_NONE);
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

// Hands the prepared file to the printer and follows it to its end.
bool deliver(pappl_job_t* job, const qvjob::DeviceAddress& uri, const JobSettings& settings, const std::string& path,
             int impressions) {
    std::unique_ptr<QVTComuClient> client = connect_printer(job, uri);
    if (!client) {
        if (papplJobIsCanceled(job)) return true;
        papplJobSetMessage(job, "The printer application stopped before the printer answered.");
        return false;
    }
    papplJobSetMessage(job, "Sending the document to the printer.");
    JobObserver observer(job);
    const qvjob::TaskOutcome outcome = qvjob::run_task(*client, settings, path, observer);
    client.reset();  // closes the connection or releases the USB device
    return finish(job, outcome, impressions);
}

// The raster pages of one job on their way into a TIFF file.
class RasterJob : public JobState {
public:
    RasterJob(pappl_job_t* job) : dir_(kJobBase, job_tag(job)), tiff_(dir_.create_file(kTiffName), kTiffName) {}
    bool valid() const { return dir_.valid() && tiff_.valid(); }
    TiffPages& tiff() { return tiff_; }
    std::string path() const { return dir_.file(kTiffName); }

private:
    static constexpr const char* kTiffName = "document.tif";
    qvjob::JobDirectory dir_;  // declared first: the file is closed before its directory goes
    TiffPages tiff_;
};

RasterJob* raster_of(pappl_device_t* device) {
    DeviceHandle* handle = handle_of(device);
    return handle ? dynamic_cast<RasterJob*>(handle->job_state.get()) : nullptr;
}

}  // namespace

void set_retry_interval(double seconds) {
    g_retry_ms = seconds < 0.1 ? 100 : static_cast<int>(seconds * 1000);
}

bool print_pdf(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
    JobLogScope log(job);
    DeviceHandle* handle = handle_of(device);
    const char* spooled = papplJobGetFilename(job);
    if (!handle || !spooled) {
        papplJobSetMessage(job, "No document or no printer for this job.");
        return false;
    }
    qvjob::JobDirectory dir(kJobBase, job_tag(job));
    std::string path = dir.file("document");
    if (!dir.valid() || !dir.copy_in(spooled, "document")) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot make a private copy of the document in %s.",
                    dir.valid() ? dir.path().c_str() : kJobBase);
        papplJobSetMessage(job, "Cannot make a private copy of the document.");
        return false;
    }
    JobSettings settings = read_job_settings(option_map(ipp_job(job, options, handle->uri, false)));
    const int pages = pdf_page_count(path);
    if (pages > 0) papplJobSetImpressions(job, pages);
    if (papplJobIsCanceled(job)) return true;

    papplJobSetMessage(job, "Preparing the document.");
    qvcmd::start_job_budget();
    const qvjob::Preparation prepared = qvjob::prepare_job(settings, path);
    if (papplJobIsCanceled(job)) return true;
    // Never send a half-prepared document, nor one the tools could not
    // read or finish in time.
    if (prepared.verdict == qvjob::Preparation::TimedOut) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "A document tool ran past its time limit.");
        papplJobSetMessage(job, "The document took too long to prepare; it was not printed.");
        return false;
    }
    if (prepared.verdict == qvjob::Preparation::Unsendable) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Preparation stopped at %s.",
                    prepare_stage_name(prepared.result.stopped));
        papplJobSetMessage(job, "The document cannot be printed: it needs a password, is damaged, or the "
                                "page selection or scaling failed.");
        return false;
    }
    settings.landscape = settings.landscape || prepared.result.landscape;
    return deliver(job, handle->uri, settings, path, pages);
}

bool raster_start_job(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
    JobLogScope log(job);
    DeviceHandle* handle = handle_of(device);
    if (!handle) return false;
    // The paper probe of this job's ticket draws on a budget of its own.
    qvcmd::start_job_budget();
    // A job aborted between its pages may have left its state behind.
    handle->job_state.reset();
    auto raster = std::make_unique<RasterJob>(job);
    if (!raster->valid()) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot create the job's TIFF file.");
        return false;
    }
    handle->job_state = std::move(raster);
    return true;
}

bool raster_start_page(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page) {
    RasterJob* raster = raster_of(device);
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
        return false;
    }
    return true;
}

bool raster_write_line(pappl_job_t*, pappl_pr_options_t*, pappl_device_t* device, unsigned y,
                       const unsigned char* line) {
    RasterJob* raster = raster_of(device);
    return raster && raster->tiff().write_line(y, line);
}

bool raster_end_page(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device, unsigned page) {
    RasterJob* raster = raster_of(device);
    if (!raster || !raster->tiff().end_page()) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u could not be written to the TIFF file.", page);
        return false;
    }
    return true;
}

bool raster_end_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
    JobLogScope log(job);
    DeviceHandle* handle = handle_of(device);
    if (!handle) return false;
    // Taken off the device: whatever happens now, the file and its
    // directory go when this job is done with them.
    std::unique_ptr<JobState> state = std::move(handle->job_state);
    auto* raster = dynamic_cast<RasterJob*>(state.get());
    if (!raster) return false;
    const unsigned pages = raster->tiff().pages();
    if (!raster->tiff().close()) {
        papplJobSetMessage(job, "The pages could not be written to a TIFF file.");
        return false;
    }
    if (papplJobIsCanceled(job)) return true;

    IppJob values = ipp_job(job, options, handle->uri, true);
    // PAPPL's image filters render every copy as pages of their own (raster
    // documents come with one copy of their pages: the printer makes those).
    const char* format = papplJobGetFormat(job);
    if (format && (std::strcmp(format, "image/jpeg") == 0 || std::strcmp(format, "image/png") == 0))
        values.copies = 1;
    return deliver(job, handle->uri, read_job_settings(option_map(values)), raster->path(), static_cast<int>(pages));
}

}  // namespace qvapp
