#pragma once
// The server's settings from its "-o NAME=VALUE" options, and the PAPPL
// system made from them.
#include <pappl/pappl.h>
#include <sys/types.h>

#include <string>

namespace qvapp {

struct ServerSettings {
    int port = 8631;
    std::string listen_host = "localhost";  // "*" for every address
    std::string server_name;                // host name in the printers' URIs
    std::string spool_dir;                  // "" lets PAPPL choose
    std::string log_file = "-";             // "-" is standard error
    pappl_loglevel_t log_level = PAPPL_LOGLEVEL_INFO;
    std::string state_file;
    std::string auth_service;               // PAM service for remote administration
    std::string admin_group;
    double retry_seconds = 10;              // between attempts to reach a printer
    bool remote = false;                    // listening beyond the loopback interface
};

// Reads the options; false with a message in *error for a value that
// cannot be used. `uid` and `home` choose the default state file and spool
// directory (a system service as root, a per-user one otherwise).
bool parse_server_settings(int num_options, cups_option_t* options, uid_t uid, const char* home,
                           ServerSettings* settings, std::string* error);

// True for the loopback names and addresses.
bool is_loopback_host(const std::string& host);

// Whether this process is the server (set before papplMainloop runs).
void set_serving(bool serving);
// The program's name as started, which names the server's domain socket.
void set_base_name(const std::string& name);

// PAPPL's system callback for papplMainloop.
pappl_system_t* system_callback(int num_options, cups_option_t* options, void* data);

}  // namespace qvapp
