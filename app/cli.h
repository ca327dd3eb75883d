#pragma once
// The command line's sub-commands that talk to a running server, where
// PAPPL 1.3.1's own client falls short: "add" (URI refusals with their
// reason, defaults), "modify", "status", and finding the server at all
// (PAPPL's client starts a private server of its own when it finds none,
// one that keeps the caller's standard output open).
#include <string>
#include <vector>

namespace qvapp {

// The sub-commands that need a running server.
bool needs_server(const std::string& subcommand);

// Where the command line finds the server: the system server's socket, then
// the user's own. On failure *message says what was tried and why not.
bool find_server(const std::string& base_name, std::string* socket_path, std::string* message);

// Runs "add", "modify" or "status" against the server at `socket_path`;
// returns the exit status. `args` are the arguments after the sub-command.
// *handled is false when PAPPL's own sub-command should run instead.
int run_client_command(const std::string& base_name, const std::string& subcommand,
                       const std::vector<std::string>& args, const std::string& socket_path, bool* handled);

// The text "status" prints for one printer.
std::string status_line(const std::string& name, const std::string& state, const std::vector<std::string>& reasons,
                        const std::string& message, long since);

}  // namespace qvapp
