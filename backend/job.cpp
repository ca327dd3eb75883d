#include "backend/job.h"

#include <cups/backend.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <string>

#include "backend/job_options.h"
#include "backend/monitor.h"
#include "backend/spool.h"
#include "common/child_process.h"
#include "common/log.h"
#include "backend/messages.h"
#include "job/device.h"
#include "job/job_dir.h"
#include "job/prepare_job.h"

namespace {

// The extension of a title that names a TIFF file: the text after the last
// '.', when it contains "tif" or "TIF".
bool detect_tiff(const std::string& title) {
    size_t dot = title.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = title.substr(dot + 1);
    qvlog::err(qvback::text(qvback::Msg::TiffFileType) + ext);
    if (ext.find("tif") == std::string::npos && ext.find("TIF") == std::string::npos) return false;
    qvlog::err(qvback::text(qvback::Msg::TiffFileIsTiff) + ext);
    return true;
}

// The document tools run as the unprivileged account when we are root: the
// job directory and its files become its own (still 0700/0600).
bool hand_to_tools(const std::string& dir) {
    const auto tools = qvchild::tool_identity();
    if (!tools || qvjob::give_job_files_to(dir, tools->uid, tools->gid) == 0) return true;
    qvlog::err(qvback::text(qvback::Msg::CannotGiveFiles) + tools->name + ": " + dir);
    return false;
}

// Copies the document into the job directory; false (after the failure
// lines) when the job cannot go on.
bool spool_document(int argc, char* argv[], std::string& working_path) {
    std::string dir = make_job_directory(argv[1]);
    if (!dir.empty() && !hand_to_tools(dir)) dir.clear();
    if (dir.empty()) {
        // Nothing to copy into: stop here instead of sending nothing later.
        qvlog::err(std::string(qvback::text(qvback::Msg::NoJobDirectory)) + argv[1]);
        if (argc == 7) {
            qvlog::err(qvback::text(qvback::Msg::SpoolFromFileFailed));
        } else {
            qvlog::out(qvback::text(qvback::Msg::SpoolFromInputFailed));
        }
        return false;
    }
    working_path = dir + "/" + argv[1];
    qvlog::err(qvback::text(qvback::Msg::SpoolFile) + working_path);
    if (argc == 7) {
        qvlog::err(std::string(qvback::text(qvback::Msg::PrintFile)) + argv[6]);
        if (writefilefromfile(argv[6], working_path) != 0 || !hand_to_tools(dir)) {
            qvlog::err(qvback::text(qvback::Msg::SpoolFromFileFailed));
            return false;
        }
    } else {
        qvlog::err(qvback::text(qvback::Msg::FromStandardInput));
        if (writefilefromstdin(working_path) != 0 || !hand_to_tools(dir)) {
            qvlog::out(qvback::text(qvback::Msg::SpoolFromInputFailed));
            return false;
        }
    }
    return true;
}

// Reads standard input to its end and drops it. Every wait is bounded: a
// writer silent for a minute is given up on.
void discard_standard_input() {
    char block[65536];
    for (;;) {
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&pfd, 1, 60 * 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = read(STDIN_FILENO, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

int print_job(int argc, char* argv[]) {
    OptionMap options;
    if (init(options, argv) != 0) {
        qvlog::out(qvback::text(qvback::Msg::PrintInitFailed));
        return CUPS_BACKEND_CANCEL;
    }
    for (const auto& [key, value] : options)
        qvlog::err(qvback::text(qvback::Msg::PpdOption) + key + "=" + value);

    // Job ids name files under /tmp; anything but a plain number could
    // climb out of the job directory.
    if (!is_plain_job_id(argv[1])) {
        qvlog::err(std::string(qvback::text(qvback::Msg::InvalidJobId)) + argv[1]);
        return CUPS_BACKEND_CANCEL;
    }

    std::string working_path;
    const bool tiff = detect_tiff(argv[3]);
    if (tiff) options["format"] = "tif";
    // From here on the job's settings are values; the map stays as it was
    // logged above.
    JobSettings settings = read_job_settings(options);
    if (tiff) {
        working_path = tiff_spool_path(argv[1]);
        qvlog::err(qvback::text(qvback::Msg::TiffSpoolFile) + working_path);
        // The document we send is the scheduler's own file, but the filter
        // in front of us still writes the job into our standard input: left
        // unread it would fail on a broken pipe and the scheduler would
        // report the printed job as stopped by filter errors.
        if (argc == 6) discard_standard_input();
    } else {
        if (!spool_document(argc, argv, working_path)) return CUPS_BACKEND_CANCEL;
        // Nothing is sent from a document that could not be read or whose
        // pages were only half selected or scaled, nor after the job's
        // tools ran out of their time: the causes are in the lines above.
        const qvjob::Preparation prepared = qvjob::prepare_job(settings, working_path);
        if (prepared.verdict != qvjob::Preparation::Send) return CUPS_BACKEND_CANCEL;
        settings.landscape = settings.landscape || prepared.result.landscape;
    }

    const auto found_uri = options.find("uri");
    const std::string uri = found_uri == options.end() ? "" : found_uri->second;
    // The same reading of the URI as the printer application's: both
    // programs reach exactly the same printers. An address no transport can
    // reach fails as an unreachable printer does, with the reason first.
    const char* device_uri = cupsBackendDeviceURI(argv);
    std::string why;
    const auto device = qvjob::parse_device_uri(device_uri ? device_uri : "", &why);
    if (!device) qvlog::err(qvback::text(qvback::Msg::UnusableDeviceUri) + uri + ": " + why);
    std::unique_ptr<QVTComuClient> client = device ? qvjob::make_client(*device) : nullptr;
    if (device && device->usb) qvlog::err(qvback::text(qvback::Msg::UsbClient) + uri);

    qvlog::err(qvback::text(qvback::Msg::BeginConnect) + uri);
    if (!client || client->connect_device() < 0) {
        qvlog::err(qvback::text(qvback::Msg::AfterConnect) + uri);
        qvlog::err(qvback::text(qvback::Msg::ConnectFailed) + uri + qvback::text(qvback::Msg::ConnectFailedTail));
        Messageforcups(I_msg_reason_connect_sub);
        Messageforcups(I_msg_reason_disconnect_add);
        Messageforcups(I_msg_reason_disconnect_sub);
        qvlog::out(qvback::text(qvback::Msg::ConnectDeviceFailed));
        return CUPS_BACKEND_FAILED;
    }
    qvlog::err(qvback::text(qvback::Msg::Connected) + uri + qvback::text(qvback::Msg::ConnectedTail));
    Messageforcups(I_msg_reason_connect_sub);
    Messageforcups(I_msg_marker_colors);
    Messageforcups(I_msg_marker_types);
    Messageforcups(I_msg_marker_names);

    install_cancel_handler();
    const bool finished = print_file(*client, settings, working_path);
    if (finished) {
        remove_cancel_handler();
        install_cleanup_handler();
        client.reset();
        for (int n : {I_msg_reason_paused_sub, I_msg_reason_needed_sub, I_msg_reason_pagelow_sub,
                      I_msg_reason_pageempty_sub, I_msg_reason_markerempty_sub, I_msg_reason_markerlow_sub,
                      I_msg_reason_tray_sub, I_msg_reason_cover_sub, I_msg_reason_jam_sub})
            Messageforcups(n);
        qvlog::out(qvback::text(qvback::Msg::PrintOver));
        return CUPS_BACKEND_OK;
    }
    qvlog::out(qvback::text(qvback::Msg::PrintFailed));
    remove_cancel_handler();
    install_cleanup_handler();
    client.reset();
    return CUPS_BACKEND_CANCEL;
}

}  // namespace

int run_job(int argc, char* argv[]) {
    // Everything the job and its tools create is private, whatever umask
    // the scheduler gave us.
    umask(077);
    // From here to the printer exchange SIGTERM removes the job files on
    // its way out; the monitor's handler takes over once connected.
    install_cleanup_handler();
    const int code = print_job(argc, argv);
    remove_job_files();
    return code;
}
