/*
 * Runs the command line's server-facing sub-commands through libcups. find_server probes the
 * system and per-user domain sockets, and run_client_command parses the arguments into Args and
 * dispatches to add, modify or status. Each handler connects with connect_server and builds
 * requests with new_request. They learn printers' names and resources from list_printers, which
 * folds a Get-Printers response into PrinterInfo records. Settings given with -o are checked by
 * name before any connection and sent with send_settings, and add deletes the printer again when
 * they cannot be applied; every handler returns exit status 0 or 1 and reports errors through
 * fail.
 */
#include "cli.h"

#include <cups/cups.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <memory>

#include "admin.h"
#include "devices.h"
#include "printer_settings.h"

namespace qvapp {
namespace {

// Deleter so a connection is closed on every return path.
struct HttpCloser {
    void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpCloser>;
// Deleter so a response is freed on every return path.
struct IppDeleter {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// Whether a local stream socket accepts a connection; errno tells why not.
bool socket_accepts(const std::string& path) {
    sockaddr_un to{};
    // sun_path needs room for the NUL too; the too-long case is reported as ENAMETOOLONG without a
    // system call.
    if (path.size() >= sizeof to.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
    // A missing socket, one nobody listens on, or one closed to this user fails here; errno is
    // saved around close so find_server can tell which.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// Every message goes to standard error with the program name in front.
void fail(const std::string& base, const std::string& text) { std::fprintf(stderr, "%s: %s\n", base.c_str(), text.c_str()); }

// Holds the parsed arguments and owns the options array, freeing it when destroyed.
struct Args {
    std::string printer;  // -d
    std::string uri;      // -v
    std::string driver;   // -m
    int num_options = 0;  // -o
    cups_option_t* options = nullptr;
    std::vector<std::string> rest;
    std::string error;
    ~Args() { cupsFreeOptions(num_options, options); }
};

// Accepts -d, -v, -m and -o with a separate value, and joined -dNAME and -oTEXT; -v and -m have no
// joined form. Anything else, unknown flags included, goes to rest in order. A repeated -d, -v or
// -m keeps the last value, while repeated -o adds to the options.
bool parse_args(const std::vector<std::string>& args, Args* out) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the value and moves i past it; fails when the flag is the
        // last argument.
        auto value = [&](std::string* into) {
            if (i + 1 >= args.size()) {
                out->error = "Missing value after '" + a + "'.";
                return false;
            }
            *into = args[++i];
            return true;
        };
        if (a == "-d") {
            if (!value(&out->printer)) return false;
        } else if (a == "-v") {
            if (!value(&out->uri)) return false;
        } else if (a == "-m") {
            if (!value(&out->driver)) return false;
        } else if (a == "-o") {
            std::string text;
            if (!value(&text)) return false;
            // cupsParseOptions splits "a=1 b=2" into two options and appends them to those already
            // parsed.
            out->num_options = cupsParseOptions(text.c_str(), out->num_options, &out->options);
        } else if (a.rfind("-d", 0) == 0 && a.size() > 2) {
            out->printer = a.substr(2);
        } else if (a.rfind("-o", 0) == 0 && a.size() > 2) {
            out->num_options = cupsParseOptions(a.c_str() + 2, out->num_options, &out->options);
        } else {
            out->rest.push_back(a);
        }
    }
    return true;
}

// A socket path as the host with port 0 is libcups's form for a local socket; blocking, with a
// 30-second connect timeout, and null on failure with cupsLastErrorString telling why.
Http connect_server(const std::string& socket_path) {
    return Http(httpConnect2(socket_path.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                             nullptr));
}

// Every request carries its target URI under the given attribute name and the caller's user name,
// which authorize compares with job owners.
ipp_t* new_request(ipp_op_t op, const std::string& uri_attr, const std::string& uri) {
    ipp_t* request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, uri_attr.c_str(), nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

// since is seconds since the epoch; 0 means no change time was given.
struct PrinterInfo {
    std::string name;
    std::string resource;  // "/ipp/print/office"
    std::string state;
    std::vector<std::string> reasons;
    std::string message;
    long since = 0;
    bool accepting = true;
};

// The printers the server has, with where each is reached.
bool list_printers(http_t* http, std::vector<PrinterInfo>* out, std::string* error) {
    ipp_t* request = new_request(IPP_OP_GET_PRINTERS, "system-uri", "ipp://localhost/ipp/system");
    static const char* const wanted[] = {"printer-name",          "printer-uri-supported", "printer-state",
                                         "printer-state-reasons", "printer-state-message", "printer-state-change-date-time",
                                         "printer-is-accepting-jobs"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(sizeof wanted / sizeof wanted[0]), nullptr, wanted);
    // cupsDoRequest frees the request; Ipp owns the response.
    Ipp response(cupsDoRequest(http, request, "/ipp/system"));
    // Statuses up to successful-ok-conflicting-attributes count as success; anything higher is an
    // error, with libcups's text.
    if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
        *error = cupsLastErrorString();
        return false;
    }
    // Printer attributes come in groups split by unnamed separator entries; current gathers one
    // group and flush appends it when the group ends.
    PrinterInfo current;
    bool have = false;
    auto flush = [&] {
        // A group without printer-name is dropped.
        if (have && !current.name.empty()) out->push_back(current);
        current = PrinterInfo{};
        have = false;
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr;
         attr = ippNextAttribute(response.get())) {
        if (!ippGetName(attr)) {
            flush();
            continue;
        }
        // Only attributes in printer groups count; others do not mark current as holding data.
        if (ippGetGroupTag(attr) != IPP_TAG_PRINTER) continue;
        have = true;
        const std::string name = ippGetName(attr);
        if (name == "printer-name") {
            current.name = ippGetString(attr, 0, nullptr);
        } else if (name == "printer-uri-supported" && current.resource.empty()) {
            char scheme[32], user[256], host[256], resource[1024];
            int port;
            if (httpSeparateURI(HTTP_URI_CODING_ALL, ippGetString(attr, 0, nullptr), scheme, sizeof scheme, user,
                                sizeof user, host, sizeof host, &port, resource, sizeof resource) >= HTTP_URI_STATUS_OK)
                current.resource = resource;
        } else if (name == "printer-state") {
            // The enum number becomes its keyword, e.g. 3 becomes "idle".
            current.state = ippEnumString("printer-state", ippGetInteger(attr, 0));
        } else if (name == "printer-state-reasons") {
            for (int i = 0; i < ippGetCount(attr); ++i) current.reasons.push_back(ippGetString(attr, i, nullptr));
        } else if (name == "printer-state-message") {
            current.message = ippGetString(attr, 0, nullptr);
        } else if (name == "printer-state-change-date-time") {
            current.since = static_cast<long>(ippDateToTime(ippGetDate(attr, 0)));
        } else if (name == "printer-is-accepting-jobs") {
            current.accepting = ippGetBoolean(attr, 0);
        }
    }
    // The last group has no separator after it, so it is flushed here.
    flush();
    return true;
}

// Names match exactly, case included; the error names the printer when none matches.
bool find_printer(http_t* http, const std::string& name, PrinterInfo* info, std::string* error) {
    std::vector<PrinterInfo> printers;
    if (!list_printers(http, &printers, error)) return false;
    for (const auto& p : printers)
        if (p.name == name) {
            *info = p;
            return true;
        }
    *error = "No printer named '" + name + "'.";
    return false;
}

// Sends the settings among `options` to the printer at `resource`.
bool send_settings(http_t* http, const std::string& resource, int num_options, cups_option_t* options,
                   std::string* error) {
    // All settings go in one request of the server's own operation to the printer's resource, each
    // as a text printer attribute.
    ipp_t* request = new_request(static_cast<ipp_op_t>(kOpSetPrinterDefaults), "printer-uri",
                                 "ipp://localhost" + resource);
    for (int i = 0; i < num_options; ++i) {
        // add and modify run check_setting_names first, so every name here maps to an attribute.
        const std::string attr = setting_attribute(options[i].name);
        ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_TEXT, attr.c_str(), nullptr, options[i].value);
    }
    Ipp response(cupsDoRequest(http, request, resource.c_str()));
    if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
        *error = cupsLastErrorString();
        return false;
    }
    return true;
}

// Refuses at the first option with no printer setting, listing the names that exist, before
// anything is sent.
bool check_setting_names(const std::string& base, int num_options, cups_option_t* options) {
    for (int i = 0; i < num_options; ++i) {
        if (setting_attribute(options[i].name).empty()) {
            fail(base, std::string("'") + options[i].name + "' is not a printer setting; the settings are: " +
                           setting_names() + ".");
            return false;
        }
    }
    return true;
}

// Everything that can be checked locally is checked first (required flags, driver, URI, setting
// names), so a request that would fail never reaches the server. Then Create-Printer goes to the
// system resource, followed by the settings when -o was given.
int add_printer(const std::string& base, const Args& args, const std::string& socket_path) {
    if (args.printer.empty() || args.uri.empty() || args.driver.empty()) {
        fail(base, "add needs -d NAME, -v DEVICE-URI and -m DRIVER (qvback or jnback).");
        return 1;
    }
    if (args.driver != "qvback" && args.driver != "jnback") {
        fail(base, "Unknown driver '" + args.driver + "': use qvback or jnback.");
        return 1;
    }
    // resolve is true, so a host name must resolve now, when the printer is added.
    const UriCheck check = check_device_uri(args.uri, args.driver.c_str(), true);
    if (!check.ok) {
        fail(base, "Cannot add '" + args.printer + "' with " + args.uri + ": " + check.reason);
        return 1;
    }
    if (!check_setting_names(base, args.num_options, args.options)) return 1;
    Http http = connect_server(socket_path);
    if (!http) {
        fail(base, "Cannot connect to the server at " + socket_path + ": " + cupsLastErrorString());
        return 1;
    }
    ipp_t* request = new_request(IPP_OP_CREATE_PRINTER, "system-uri", "ipp://localhost/ipp/system");
    // The service type, driver and device URI go as operation attributes, the name as a printer
    // attribute.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "printer-service-type", nullptr, "print");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "smi55357-driver", nullptr, args.driver.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "smi55357-device-uri", nullptr, args.uri.c_str());
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, args.printer.c_str());
    Ipp response(cupsDoRequest(http.get(), request, "/ipp/system"));
    if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
        fail(base, "Unable to add printer '" + args.printer + "': " + cupsLastErrorString());
        return 1;
    }
    // With no settings asked for, creating the printer is the whole job.
    if (args.num_options == 0) return 0;
    // The new printer's id, kept to undo the creation; only a positive id is used.
    const int printer_id = ippGetInteger(ippFindAttribute(response.get(), "printer-id", IPP_TAG_INTEGER), 0);
    PrinterInfo info;
    std::string error;
    // The printer's resource is found by name through Get-Printers, not read from the
    // Create-Printer response.
    if (!find_printer(http.get(), args.printer, &info, &error) ||
        !send_settings(http.get(), info.resource, args.num_options, args.options, &error)) {
        // All or nothing: a printer without the defaults asked for is not
        // what the user added.
        bool removed = false;
        if (printer_id > 0) {
            ipp_t* undo = new_request(IPP_OP_DELETE_PRINTER, "system-uri", "ipp://localhost/ipp/system");
            ippAddInteger(undo, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "printer-id", printer_id);
            Ipp undone(cupsDoRequest(http.get(), undo, "/ipp/system"));
            // removed decides whether the message says the printer was not added or was added
            // without its settings.
            removed = cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
        }
        fail(base, "Printer '" + args.printer + "' " + (removed ? "not added" : "added without its settings") +
                       ": " + error);
        return 1;
    }
    return 0;
}

int modify_printer(const std::string& base, const Args& args, const std::string& socket_path) {
    if (args.printer.empty()) {
        fail(base, "modify needs -d NAME.");
        return 1;
    }
    // modify only changes settings: -v or -m is refused rather than ignored, and at least one -o
    // is required.
    if (!args.uri.empty() || !args.driver.empty()) {
        fail(base, "A printer's device and driver cannot be changed: delete it and add it again.");
        return 1;
    }
    if (args.num_options == 0) {
        fail(base, std::string("Nothing to change: modify takes -o NAME=VALUE with NAME one of ") + setting_names() +
                       ".");
        return 1;
    }
    if (!check_setting_names(base, args.num_options, args.options)) return 1;
    Http http = connect_server(socket_path);
    PrinterInfo info;
    std::string error;
    if (!http) {
        fail(base, "Cannot connect to the server at " + socket_path + ": " + cupsLastErrorString());
        return 1;
    }
    if (!find_printer(http.get(), args.printer, &info, &error) ||
        !send_settings(http.get(), info.resource, args.num_options, args.options, &error)) {
        fail(base, "Cannot modify '" + args.printer + "': " + error);
        return 1;
    }
    return 0;
}

// Without -d it prints a header and one line per printer. With -d it prints only that printer's
// line, plus a note when it refuses jobs, and exits 1 when no printer has the name.
int show_status(const std::string& base, const Args& args, const std::string& socket_path) {
    Http http = connect_server(socket_path);
    if (!http) {
        fail(base, "Cannot connect to the server at " + socket_path + ": " + cupsLastErrorString());
        return 1;
    }
    std::vector<PrinterInfo> printers;
    std::string error;
    if (!list_printers(http.get(), &printers, &error)) {
        fail(base, "Cannot get the server's status: " + error);
        return 1;
    }
    if (args.printer.empty()) {
        // The plural "s" is left off only when there is exactly one printer.
        std::printf("Server running at %s, %zu printer%s.\n", socket_path.c_str(), printers.size(),
                    printers.size() == 1 ? "" : "s");
        for (const auto& p : printers)
            std::printf("%s\n", status_line(p.name, p.state, p.reasons, p.message, p.since).c_str());
        return 0;
    }
    for (const auto& p : printers) {
        if (p.name != args.printer) continue;
        std::printf("%s\n", status_line(p.name, p.state, p.reasons, p.message, p.since).c_str());
        if (!p.accepting) std::printf("%s: not accepting jobs.\n", p.name.c_str());
        return 0;
    }
    fail(base, "No printer named '" + args.printer + "'.");
    return 1;
}

}  // namespace

// Builds "NAME: STATE[ since TIME][; REASONS][; MESSAGE]". E.g. "office", state "idle", reasons
// {"none", "media-empty"}, message "Idle." and since 0 give "office: idle; media-empty": no time,
// "none" dropped, and the message only repeats the state.
std::string status_line(const std::string& name, const std::string& state, const std::vector<std::string>& reasons,
                        const std::string& message, long since) {
    // An empty state is shown as "unknown".
    std::string line = name + ": " + (state.empty() ? "unknown" : state);
    if (since > 0) {
        char when[64];
        const time_t t = static_cast<time_t>(since);
        struct tm tm_utc;
        gmtime_r(&t, &tm_utc);
        // UTC, so the line reads the same whatever the local time zone.
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm_utc);
        line += std::string(" since ") + when;
    }
    std::string shown;
    for (const auto& r : reasons)
        if (r != "none") shown += (shown.empty() ? "" : ", ") + r;
    if (!shown.empty()) line += "; " + shown;
    // PAPPL's message often only repeats the state ("Idle.").
    std::string plain = message;
    if (!plain.empty() && plain.back() == '.') plain.pop_back();
    // The comparison ignores case and a trailing dot, but the message is shown as sent, dot
    // included.
    if (!plain.empty() && strcasecmp(plain.c_str(), state.c_str()) != 0) line += "; " + message;
    return line;
}

// Exact, case-sensitive names; the list has more than the three sub-commands run_client_command
// handles.
bool needs_server(const std::string& subcommand) {
    static const char* const kClient[] = {"add",  "autoadd", "cancel", "default", "delete", "jobs",  "modify",
                                          "options", "pause", "printers", "resume", "shutdown", "status", "submit"};
    for (const char* c : kClient)
        if (subcommand == c) return true;
    return false;
}

// The system socket is tried first, then, for a non-root user, the one under their uid; the first
// that accepts a connection wins.
bool find_server(const std::string& base_name, std::string* socket_path, std::string* message) {
    const std::string system_path = server_socket_path(base_name, 0);
    if (socket_accepts(system_path)) {
        *socket_path = system_path;
        return true;
    }
    // Kept because the second probe overwrites errno.
    const int system_errno = errno;
    std::string tried = system_path + " (" + strerror(system_errno) + ")";
    if (getuid() != 0) {
        const std::string own = server_socket_path(base_name, getuid());
        if (socket_accepts(own)) {
            *socket_path = own;
            return true;
        }
        tried += " and " + own + " (" + strerror(errno) + ")";
    }
    // EACCES on the system socket means a server is there but its socket is closed to this user,
    // so the message points to IPP rather than to starting a server.
    if (system_errno == EACCES)
        *message = "Only root and the administrators' group may use the server's socket " + system_path +
                   "; other users print through IPP (ipp://localhost:8631/ipp/print/NAME, e.g. with lp or ipptool).";
    else
        *message = "No server is running (tried " + tried + "). Start one with \"" + base_name +
                   " server\" or the qv-printer-app service.";
    return false;
}

int run_client_command(const std::string& base_name, const std::string& subcommand,
                       const std::vector<std::string>& args, const std::string& socket_path, bool* handled) {
    *handled = subcommand == "add" || subcommand == "modify" || subcommand == "status";
    // For any other sub-command nothing is parsed and 0 is returned; the caller goes by *handled,
    // not by this status.
    if (!*handled) return 0;
    Args parsed;
    if (!parse_args(args, &parsed)) {
        fail(base_name, parsed.error);
        return 1;
    }
    if (subcommand == "add") return add_printer(base_name, parsed, socket_path);
    if (subcommand == "modify") return modify_printer(base_name, parsed, socket_path);
    // Only "status" is left at this point.
    return show_status(base_name, parsed, socket_path);
}

}  // namespace qvapp
