/*
 * Turns the "-o NAME=VALUE" options into ServerSettings and builds the PAPPL system that
 * papplMainloop runs. system_callback parses the settings first. Unless set_serving(true) was
 * called, it returns a bare system that carries only the driver table. When serving, it creates
 * the spool and state directories, then sets up listeners, the administration policy, web labels,
 * device schemes, drivers and a wake-up timer. It then holds interrupted jobs in the state file
 * before PAPPL loads it, and passes those jobs to note_restored_jobs and start_job_turns.
 */
#include "server.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "admin.h"
#include "devices.h"
#include "driver_log.h"
#include "drivers.h"
#include "printer_settings.h"
#include "job_turns.h"
#include "printing.h"
#include "restart.h"

#ifndef QV_VERSION
#define QV_VERSION "0"
#endif

namespace qvapp {
namespace {

// Names must match exactly in lower case; an unknown name returns false and leaves *level
// untouched.
bool parse_level(const std::string& text, pappl_loglevel_t* level) {
    static const struct {
        const char* name;
        pappl_loglevel_t level;
    } kLevels[] = {{"fatal", PAPPL_LOGLEVEL_FATAL}, {"error", PAPPL_LOGLEVEL_ERROR}, {"warn", PAPPL_LOGLEVEL_WARN},
                   {"info", PAPPL_LOGLEVEL_INFO},   {"debug", PAPPL_LOGLEVEL_DEBUG}};
    for (const auto& entry : kLevels) {
        if (text == entry.name) {
            *level = entry.level;
            return true;
        }
    }
    return false;
}

// At most nine characters keeps the value within long range, and errno and *end reject overflow
// and trailing text. strtol still accepts leading spaces and a sign, so the low bound does the
// rejecting. Example: "65536" against 1–65535 fails, while "8631" gives 8631.
bool parse_number(const std::string& text, long low, long high, long* value) {
    if (text.empty() || text.size() > 9) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

// The directory part of a path, made (0700) if it does not exist.
void make_parent(const std::string& path) {
    // A bare name or a path directly under "/" has no directory to make. mkdir creates only the
    // immediate directory, not missing ancestors.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string dir = path.substr(0, slash);
    if (access(dir.c_str(), F_OK) != 0) mkdir(dir.c_str(), 0700);
}

// Decides which of the two systems system_callback builds; false until set_serving is called.
bool g_serving = false;

// PAPPL's main loop sleeps until its next timer or connection; a shutdown
// request (the "shutdown" sub-command) is only seen when it wakes. A timer
// each second bounds that wait.
bool wake_main_loop(pappl_system_t*, void*) { return true; }

// Kept for the save callback, which PAPPL calls with a pointer to it.
std::string g_state_file;

// The program's name, which names PAPPL's domain socket.
std::string g_base_name = "qv-printer-app";

// The web page labels the driver's own options by their attribute names
// and their values by capitalising the keywords ("number-up:",
// "Toright Tobottom") unless strings name them.
void add_web_labels(pappl_system_t* system) {
    // Keys are attribute names, or attribute.keyword for a value; PAPPL shows the matching text in
    // place of its own capitalised label.
    static const char kStrings[] =
        "\"number-up\" = \"Pages per sheet\";\n"
        "\"presentation-direction-number-up\" = \"Page order\";\n"
        "\"presentation-direction-number-up.toright-tobottom\" = \"Left to right, top to bottom\";\n"
        "\"presentation-direction-number-up.toleft-tobottom\" = \"Right to left, top to bottom\";\n"
        "\"presentation-direction-number-up.toright-totop\" = \"Left to right, bottom to top\";\n"
        "\"presentation-direction-number-up.toleft-totop\" = \"Right to left, bottom to top\";\n"
        "\"presentation-direction-number-up.tobottom-toright\" = \"Top to bottom, left to right\";\n"
        "\"presentation-direction-number-up.tobottom-toleft\" = \"Top to bottom, right to left\";\n"
        "\"presentation-direction-number-up.totop-toright\" = \"Bottom to top, left to right\";\n"
        "\"presentation-direction-number-up.totop-toleft\" = \"Bottom to top, right to left\";\n";
    papplSystemAddStringsData(system, "/en.strings", "en", kStrings);
}

}  // namespace

void set_serving(bool serving) { g_serving = serving; }
void set_base_name(const std::string& name) { g_base_name = name; }

bool is_loopback_host(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

bool parse_server_settings(int num_options, cups_option_t* options, uid_t uid, const char* home,
                           ServerSettings* settings, std::string* error) {
    ServerSettings s;
    // Root gets system paths and a spool directory. Other users get a state file under HOME, or
    // "/tmp/qv-printer-app1000.state" for uid 1000 without HOME, and an empty spool_dir that PAPPL
    // chooses.
    if (uid == 0) {
        s.state_file = "/var/lib/qv-printer-app/qv-printer-app.state";
        s.spool_dir = "/var/spool/qv-printer-app";
    } else if (home && *home) {
        s.state_file = std::string(home) + "/.config/qv-printer-app.state";
    } else {
        s.state_file = "/tmp/qv-printer-app" + std::to_string(uid) + ".state";
    }
    const char* value;
    if ((value = cupsGetOption("server-port", num_options, options))) {
        long port;
        if (!parse_number(value, 1, 65535, &port)) {
            *error = std::string("Bad server-port value '") + value + "'.";
            return false;
        }
        // parse_number already bounded the value to 1–65535, so the cast cannot truncate.
        s.port = static_cast<int>(port);
    }
    if ((value = cupsGetOption("listen-hostname", num_options, options))) {
        if (!*value) {
            *error = "Empty listen-hostname value.";
            return false;
        }
        s.listen_host = value;
    }
    if ((value = cupsGetOption("server-hostname", num_options, options))) s.server_name = value;
    if ((value = cupsGetOption("spool-directory", num_options, options))) s.spool_dir = value;
    if ((value = cupsGetOption("log-file", num_options, options))) s.log_file = value;
    if ((value = cupsGetOption("log-level", num_options, options)) && !parse_level(value, &s.log_level)) {
        *error = std::string("Bad log-level value '") + value + "'.";
        return false;
    }
    if ((value = cupsGetOption("state-file", num_options, options))) {
        if (!*value) {
            *error = "Empty state-file value.";
            return false;
        }
        s.state_file = value;
    }
    if ((value = cupsGetOption("admin-group", num_options, options))) s.admin_group = value;
    if ((value = cupsGetOption("retry-interval", num_options, options))) {
        long seconds;
        if (!parse_number(value, 1, 3600, &seconds)) {
            *error = std::string("Bad retry-interval value '") + value + "'.";
            return false;
        }
        s.retry_seconds = static_cast<double>(seconds);
    }
    // Decided after listen-hostname is read, so both the default auth service and the default
    // server name follow the final host.
    s.remote = !is_loopback_host(s.listen_host);
    if ((value = cupsGetOption("auth-service", num_options, options))) {
        s.auth_service = value;
    } else if (s.remote) {
        // Reachable from other machines: administration needs a login.
        s.auth_service = "login";
    }
    // A remote server without server-hostname keeps an empty name, so the host-name call later is
    // skipped.
    if (s.server_name.empty() && !s.remote) s.server_name = "localhost";
    *settings = s;
    return true;
}

pappl_system_t* system_callback(int num_options, cups_option_t* options, void*) {
    ServerSettings settings;
    std::string error;
    if (!parse_server_settings(num_options, options, getuid(), getenv("HOME"), &settings, &error)) {
        fprintf(stderr, "qv-printer-app: %s\n", error.c_str());
        return nullptr;
    }
    if (!g_serving) {
        // Only the drivers are asked of this system.
        pappl_system_t* system = papplSystemCreate(PAPPL_SOPTIONS_NONE, "QV Printer Application", 0, nullptr, nullptr,
                                                   "-", PAPPL_LOGLEVEL_ERROR, nullptr, false);
        if (!system) return nullptr;
        int num_drivers = 0;
        pappl_pr_driver_t* drivers = driver_table(&num_drivers);
        papplSystemSetPrinterDrivers(system, num_drivers, drivers, autoadd_callback, nullptr, driver_callback,
                                     system);
        return system;
    }
    // Only the spool directory itself is made; if its parent is missing, mkdir fails and no system
    // is returned.
    if (!settings.spool_dir.empty() && access(settings.spool_dir.c_str(), F_OK) != 0 &&
        mkdir(settings.spool_dir.c_str(), 0700) != 0) {
        fprintf(stderr, "qv-printer-app: cannot create spool directory %s: %s\n", settings.spool_dir.c_str(),
                strerror(errno));
        return nullptr;
    }
    make_parent(settings.state_file);

    pappl_soptions_t soptions = PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_WEB_LOG |
                                PAPPL_SOPTIONS_WEB_SECURITY;
    // Encryption protects logins from other machines; on the loopback
    // interface alone there is nothing to protect and nobody to offer it to.
    if (settings.remote)
        soptions |= PAPPL_SOPTIONS_WEB_REMOTE;
    else
        soptions |= PAPPL_SOPTIONS_NO_TLS;

    // An empty auth_service passes nullptr, so PAPPL gets no PAM service.
    pappl_system_t* system = papplSystemCreate(
        soptions, "QV Printer Application", settings.port, "_print,_universal",
        settings.spool_dir.empty() ? nullptr : settings.spool_dir.c_str(), settings.log_file.c_str(),
        settings.log_level, settings.auth_service.empty() ? nullptr : settings.auth_service.c_str(), false);
    if (!system) return nullptr;

    // The option's presence alone, whatever its value, skips the network listeners.
    if (!cupsGetOption("private-server", num_options, options)) {
        // "*" becomes nullptr, which asks PAPPL to listen on every address.
        const char* listen = settings.listen_host == "*" ? nullptr : settings.listen_host.c_str();
        if (!papplSystemAddListeners(system, listen)) {
            fprintf(stderr, "qv-printer-app: cannot listen on %s port %d.\n", settings.listen_host.c_str(),
                    settings.port);
            // The system is deleted so that no half-configured system is returned.
            papplSystemDelete(system);
            return nullptr;
        }
    }
    if (!settings.server_name.empty()) papplSystemSetHostName(system, settings.server_name.c_str());
    AdminPolicy policy;
    if (!settings.admin_group.empty()) policy.group = settings.admin_group;
    if (!settings.auth_service.empty()) policy.pam_service = settings.auth_service;
    policy.server_uid = getuid();
    install_admin_policy(system, policy, server_socket_path(g_base_name, getuid()));
    papplSystemSetOperationCallback(system, operation_callback, nullptr);
    add_web_labels(system);

    log_driver_lines_to(system);
    register_device_schemes();
    set_retry_interval(settings.retry_seconds);

    int num_drivers = 0;
    pappl_pr_driver_t* drivers = driver_table(&num_drivers);
    papplSystemSetPrinterDrivers(system, num_drivers, drivers, autoadd_callback, nullptr, driver_callback, system);

    // Static storage keeps the array valid after this function returns.
    static pappl_version_t versions[1] = {{"qv-printer-app", "", QV_VERSION, {0, 0, 0, 0}}};
    papplSystemSetVersions(system, 1, versions);
    papplSystemSetFooterHTML(system, "qv-printer-app " QV_VERSION);

    // Fires every second from the start; returning true from wake_main_loop keeps the timer
    // repeating.
    papplSystemAddTimerCallback(system, 0, 1, wake_main_loop, nullptr);

    g_state_file = settings.state_file;
    // papplSystemSaveState takes the system and a file name, matching the save callback's system
    // and data arguments. The data is g_state_file's buffer, so g_state_file must outlive the
    // system and must not be reassigned afterwards.
    papplSystemSetSaveCallback(system, reinterpret_cast<pappl_save_cb_t>(papplSystemSaveState),
                               const_cast<char*>(g_state_file.c_str()));
    // Jobs a stop interrupted come back held, and are started one at a
    // time once the server runs.
    const std::vector<RestoredJob> restored = hold_interrupted_jobs_in(g_state_file);
    // A failed load, such as on the first run with no state file, leaves a fresh system that needs
    // its DNS-SD name set.
    if (!papplSystemLoadState(system, g_state_file.c_str())) papplSystemSetDNSSDName(system, "QV Printer Application");
    for (const auto& job : restored) {
        // Restored jobs whose printer or job PAPPL no longer has are skipped here.
        pappl_printer_t* printer = papplSystemFindPrinter(system, nullptr, job.printer_id, nullptr);
        pappl_job_t* held = printer ? papplPrinterFindJob(printer, job.job_id) : nullptr;
        if (held) papplJobSetMessage(held, "Interrupted by a restart; waiting to be printed.");
    }
    note_restored_jobs(restored);
    start_job_turns(system, g_state_file);
    return system;
}

}  // namespace qvapp
