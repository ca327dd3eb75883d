#pragma once
// Who may do what on the server. Printing, and seeing and cancelling one's
// own jobs, are open to every client that reaches the server; creating,
// deleting and changing printers, changing defaults and touching other
// users' jobs need root or a member of the administrators' group.
//
// PAPPL lets every client of its domain socket through without asking, so
// the socket itself is closed to everyone else (owner root, group the
// administrators' group, mode 0660; 0600 for a per-user server). Over TCP
// every request reaches our callback, which decides by the operation and,
// for administration, by a PAM login checked against the group.
#include <pappl/pappl.h>
#include <sys/types.h>

#include <string>

namespace qvapp {

struct AdminPolicy {
    std::string group = "lpadmin";  // the administrators' group
    std::string pam_service = "login";
    uid_t server_uid = 0;           // a per-user server also trusts its own user
};

// What an IPP operation needs, by its code.
enum class Access { Open, OwnJob, Admin };
Access access_for_operation(int op);

// Whether `user` is root, the server's own user or a member (primary or
// supplementary) of `group`.
bool is_administrator(const std::string& user, const std::string& group, uid_t server_uid);

// Installs the policy on the system: the TCP callback, the domain socket
// `socket_path` made closed to everyone but the administrators (see
// listen_restricted), and a check of it at the first turn of the main loop.
void install_admin_policy(pappl_system_t* system, const AdminPolicy& policy, const std::string& socket_path);

// Makes the listening domain socket at `path` as libcups would, but owned
// by root and the administrators' group, mode 0660, before it listens.
// Returns the descriptor, -1 on failure (errno set), or -2 when `path` is
// not the server's socket of an installed policy (libcups makes it then).
int listen_restricted(const char* path);

// Where PAPPL puts the domain socket of a server run by `uid` under the
// program name `base_name`, and where its command line looks first.
std::string server_socket_path(const std::string& base_name, uid_t uid);

}  // namespace qvapp
