/*
 * Decides who may use the server. A PAPPL auth callback sorts each request by its IPP operation.
 * It lets open operations through, and a job owner's operations on their own job. Everything else
 * needs a Basic login that PAM accepts and that belongs to root, the server's own user or the
 * administrators' group. install_admin_policy stores the policy and socket path in g_state, which
 * every callback reads, and sets g_installed; listen_restricted makes the domain socket only after
 * that, and only for the stored path, restricting it before it listens, while check_socket repeats
 * the restriction at the first turn of the main loop.
 */
#include "admin.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qvapp {
namespace {

// The installed policy and the domain socket path it guards; both are set only by
// install_admin_policy.
struct PolicyState {
    AdminPolicy policy;
    std::string socket_path;
};

// Kept for the callbacks, which PAPPL calls with a pointer to it.
PolicyState g_state;

// The name and password from one Authorization header, handed to PAM's conversation through its
// appdata pointer.
struct Credentials {
    std::string user;
    std::string password;
};

// The PAM conversation: answers the prompts with the name and password the
// client sent, nothing else.
int converse(int num_msg, const struct pam_message** msg, struct pam_response** resp, void* data) {
    // A prompt count outside 1..PAM_MAX_NUM_MSG is refused before anything is allocated.
    if (num_msg <= 0 || num_msg > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    const auto* creds = static_cast<const Credentials*>(data);
    // calloc zeroes every reply, so prompts of other styles (error or info text) get a null resp;
    // the PAM module that asked frees the array and its strings.
    auto* replies = static_cast<pam_response*>(calloc(static_cast<size_t>(num_msg), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < num_msg; ++i) {
        replies[i].resp_retcode = 0;
        // Echoed prompts are answered with the login name, hidden ones with the password.
        if (msg[i]->msg_style == PAM_PROMPT_ECHO_ON)
            replies[i].resp = strdup(creds->user.c_str());
        else if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF)
            replies[i].resp = strdup(creds->password.c_str());
    }
    *resp = replies;
    return PAM_SUCCESS;
}

// Runs authentication, then account management, for creds.user under `service`, each step only
// when the previous one succeeded; rc carries the first failure both to pam_end and to the result.
bool pam_login(const std::string& service, const Credentials& creds, const std::string& remote_host) {
    // The conversation only reads the credentials; the cast is needed because appdata_ptr is a
    // plain void pointer.
    pam_conv conv{converse, const_cast<Credentials*>(&creds)};
    pam_handle_t* pamh = nullptr;
    int rc = pam_start(service.c_str(), creds.user.c_str(), &conv, &pamh);
    // PAM_RHOST is set only when the client's host name is known, so modules can decide by where
    // the login comes from.
    if (rc == PAM_SUCCESS && !remote_host.empty()) rc = pam_set_item(pamh, PAM_RHOST, remote_host.c_str());
    // PAM_SILENT keeps modules from sending informational messages through the conversation.
    if (rc == PAM_SUCCESS) rc = pam_authenticate(pamh, PAM_SILENT);
    // An account that authenticates but is expired or locked is still refused here.
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pamh, PAM_SILENT);
    // pam_end also runs when pam_start failed but still gave back a handle.
    if (pamh) pam_end(pamh, rc);
    return rc == PAM_SUCCESS;
}

// "Basic BASE64(user:password)"; false for anything else.
bool basic_credentials(const char* header, Credentials* out) {
    // The scheme match is case-sensitive and needs one space; any further spaces before the Base64
    // text are skipped.
    if (!header || strncmp(header, "Basic ", 6) != 0) return false;
    const char* p = header + 6;
    while (*p == ' ') ++p;
    // 1024 Base64 characters decode to at most 768 bytes, so anything accepted here fits the
    // buffer.
    if (strlen(p) > 1024) return false;
    char decoded[1024];
    // len goes in as the buffer size and comes back as the decoded length.
    int len = static_cast<int>(sizeof decoded);
    httpDecode64_2(decoded, &len, p);
    // A zero or negative length gives empty text, which the colon test then refuses.
    std::string text(decoded, static_cast<size_t>(len > 0 ? len : 0));
    const size_t colon = text.find(':');
    // The first colon splits, so "ann:a:b" gives user "ann" and password "a:b"; ":secret" (no
    // user) is refused, while an empty password is kept and left to PAM.
    if (colon == std::string::npos || colon == 0) return false;
    out->user = text.substr(0, colon);
    out->password = text.substr(colon + 1);
    return true;
}

// The name the client claims, not a checked one; empty when there is no IPP request or no such
// attribute.
std::string requesting_user(pappl_client_t* client) {
    ipp_t* request = papplClientGetRequest(client);
    const char* name = request ? ippGetString(ippFindAttribute(request, "requesting-user-name", IPP_TAG_NAME), 0, nullptr)
                               : nullptr;
    return name ? name : "";
}

// HTTP_STATUS_CONTINUE lets the request run; any other status refuses it with that status. The
// resource, group and data arguments are unused, as the policy comes from g_state.
http_status_t authorize(pappl_client_t* client, const char*, gid_t, void*) {
    const PolicyState& state = g_state;
    ipp_t* request = papplClientGetRequest(client);
    // Web pages that reach this point are the administration pages.
    const Access access = request ? access_for_operation(papplClientGetOperation(client)) : Access::Admin;
    if (access == Access::Open) return HTTP_STATUS_CONTINUE;
    // Own-job operations pass without a login when there is no job to check or the claimed
    // requesting-user-name equals the job's owner; otherwise they fall through to the
    // administrator login below.
    if (access == Access::OwnJob) {
        pappl_job_t* job = papplClientGetJob(client);
        const char* owner = job ? papplJobGetUsername(job) : nullptr;
        // Without a login, the job's owner is who the client says it is, as
        // with CUPS's default policy.
        if (!job || (owner && requesting_user(client) == owner)) return HTTP_STATUS_CONTINUE;
    }
    Credentials creds;
    http_t* http = papplClientGetHTTP(client);
    const char* header = httpGetField(http, HTTP_FIELD_AUTHORIZATION);
    // No header asks for a login (401); a header that is not well-formed Basic is a bad request
    // (400).
    if (!header || !*header) return HTTP_STATUS_UNAUTHORIZED;
    if (!basic_credentials(header, &creds)) return HTTP_STATUS_BAD_REQUEST;
    // The peer's host name for PAM_RHOST; stays empty when unknown, and pam_login then leaves it
    // unset.
    char host[256] = "";
    httpGetHostname(http, host, sizeof host);
    if (!pam_login(state.policy.pam_service, creds, host)) {
        papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Login as \"%s\" refused.", creds.user.c_str());
        return HTTP_STATUS_UNAUTHORIZED;
    }
    // A correct password is not enough: the user must also be root, the server's own user or in
    // the group, else 403.
    if (!is_administrator(creds.user, state.policy.group, state.policy.server_uid)) {
        papplLogClient(client, PAPPL_LOGLEVEL_WARN, "\"%s\" is not an administrator (group %s).", creds.user.c_str(),
                       state.policy.group.c_str());
        return HTTP_STATUS_FORBIDDEN;
    }
    // Records the logged-in name on the client for the rest of the request's handling.
    papplClientSetUsername(client, creds.user.c_str());
    return HTTP_STATUS_CONTINUE;
}

// Set by install_admin_policy; until then listen_restricted declines every path with -2.
bool g_installed = false;

// Owner root and the administrators' group, mode 0660 (0600 when there is
// no such group, or for a per-user server).
bool restrict_socket(const std::string& path, bool* no_group) {
    *no_group = false;
    // A server not running as root cannot give the socket to root, so it narrows the mode to 0600
    // for its own user only.
    if (geteuid() != 0) return chmod(path.c_str(), 0600) == 0;
    group* gr = getgrnam(g_state.policy.group.c_str());
    if (!gr) {
        *no_group = true;
        // Without the group, root ownership and 0600 keep the socket to root alone; no_group tells
        // the caller to warn.
        return lchown(path.c_str(), 0, 0) == 0 && chmod(path.c_str(), 0600) == 0;
    }
    // lchown acts on the path itself and does not follow a symbolic link placed there.
    return lchown(path.c_str(), 0, gr->gr_gid) == 0 && chmod(path.c_str(), 0660) == 0;
}

// Runs once, at the first turn of the main loop, when the listeners exist:
// checks that the socket is closed to others, and closes it if it is not.
bool check_socket(pappl_system_t* system, void*) {
    const std::string& path = g_state.socket_path;
    struct stat st;
    // lstat does not follow a link at the path; anything but a socket is only logged, never
    // changed.
    if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        papplLog(system, PAPPL_LOGLEVEL_WARN, "No domain socket at %s to restrict.", path.c_str());
        return false;
    }
    bool no_group = false;
    // Failure is logged, not fatal: the server keeps running with the socket as it is.
    if (!restrict_socket(path, &no_group))
        papplLog(system, PAPPL_LOGLEVEL_ERROR, "Cannot restrict the domain socket %s.", path.c_str());
    else if (no_group)
        papplLog(system, PAPPL_LOGLEVEL_WARN, "No group \"%s\": only root may administer.",
                 g_state.policy.group.c_str());
    // Every branch returns false, so the check never repeats.
    return false;  // once
}

}  // namespace

// Job submission, queries and subscriptions are open; changing a job needs ownership; every other
// code, known or not, needs an administrator.
Access access_for_operation(int op) {
    switch (op) {
    case IPP_OP_PRINT_JOB:
    case IPP_OP_PRINT_URI:
    case IPP_OP_VALIDATE_JOB:
    case IPP_OP_CREATE_JOB:
    case IPP_OP_SEND_DOCUMENT:
    case IPP_OP_SEND_URI:
    case IPP_OP_CLOSE_JOB:
    case IPP_OP_GET_JOB_ATTRIBUTES:
    case IPP_OP_GET_JOBS:
    case IPP_OP_GET_PRINTER_ATTRIBUTES:
    case IPP_OP_GET_PRINTER_SUPPORTED_VALUES:
    case IPP_OP_GET_PRINTERS:
    case IPP_OP_GET_SYSTEM_ATTRIBUTES:
    case IPP_OP_GET_SYSTEM_SUPPORTED_VALUES:
    case IPP_OP_IDENTIFY_PRINTER:
    case IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS:
    case IPP_OP_CREATE_JOB_SUBSCRIPTIONS:
    case IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES:
    case IPP_OP_GET_SUBSCRIPTIONS:
    case IPP_OP_RENEW_SUBSCRIPTION:
    case IPP_OP_CANCEL_SUBSCRIPTION:
    case IPP_OP_GET_NOTIFICATIONS:
        return Access::Open;
    case IPP_OP_CANCEL_JOB:
    case IPP_OP_HOLD_JOB:
    case IPP_OP_RELEASE_JOB:
    case IPP_OP_SET_JOB_ATTRIBUTES:
        return Access::OwnJob;
    default:
        // Cancel-Current-Job, Disable/Enable-Printer, Pause/Resume, Create/
        // Delete/Set-Printer, Cancel-Jobs and everything not named above.
        return Access::Admin;
    }
}

// Root (uid 0) and, when nonzero, server_uid pass without a group check; a server_uid of 0 adds
// nothing, as root passes already.
bool is_administrator(const std::string& user, const std::string& group_name, uid_t server_uid) {
    passwd pw;
    passwd* found = nullptr;
    // Fixed buffers: a record that needs more room makes the lookup fail with ERANGE, and the user
    // then counts as no administrator.
    std::vector<char> buf(16384);
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    if (pw.pw_uid == 0 || (server_uid != 0 && pw.pw_uid == server_uid)) return true;
    group gr;
    group* gfound = nullptr;
    std::vector<char> gbuf(65536);
    // With an unknown group, only root and the server's own user are administrators.
    if (getgrnam_r(group_name.c_str(), &gr, gbuf.data(), gbuf.size(), &gfound) != 0 || !gfound) return false;
    // Every group of the user, not only the primary one.
    int count = 64;
    // getgrouplist returns -1 when the list is longer than count and sets count to the size it
    // needs; the loop grows the vector to that size and tries again.
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &count) < 0) {
        // Gives up when a failed call asks for no more room than there is, or for over 65536
        // entries, so the loop always ends.
        if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
        groups.resize(static_cast<size_t>(count));
    }
    // count now holds how many groups were filled in, primary group included.
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == gr.gr_gid) return true;
    return false;
}

// SNAP_COMMON wins whatever the uid; otherwise a non-root uid gets PAPPL's temp dir with the uid
// in the name, e.g. base "qv" and uid 1000 give TEMPDIR + "/qv1000.sock", and root gets /run.
std::string server_socket_path(const std::string& base_name, uid_t uid) {
    if (const char* snap = getenv("SNAP_COMMON")) return std::string(snap) + "/" + base_name + ".sock";
    if (uid != 0) return std::string(papplGetTempDir()) + "/" + base_name + std::to_string(uid) + ".sock";
    return "/run/" + base_name + ".sock";
}

// Must run before the listeners are made, since listen_restricted checks g_installed and compares
// against the stored path.
void install_admin_policy(pappl_system_t* system, const AdminPolicy& policy, const std::string& socket_path) {
    g_state.policy = policy;
    g_state.socket_path = socket_path;
    papplSystemSetAdminGroup(system, policy.group.c_str());
    papplSystemSetAuthCallback(system, "Basic", authorize, nullptr);
    // check_socket's false return ends this timer after its first run.
    papplSystemAddTimerCallback(system, 0, 0, check_socket, nullptr);
    g_installed = true;
}

int listen_restricted(const char* path) {
    // -2 means the caller makes the socket the usual way: no policy installed, a null path, or a
    // path other than the stored one.
    if (!g_installed || !path || g_state.socket_path != path) return -2;
    sockaddr_un addr{};
    // sun_path needs room for the terminating NUL too, so a path of exactly sizeof sun_path
    // characters is refused as well.
    if (std::strlen(path) >= sizeof addr.sun_path) return -2;
    addr.sun_family = AF_LOCAL;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    // SOCK_CLOEXEC keeps the listener out of programs started by exec.
    const int fd = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    unlink(path);  // a socket left by an earlier server, as libcups does
    // Created 0600 and restricted before it listens: there is no moment at
    // which another user could connect. The listeners are made before any
    // thread starts, so the process-wide umask is ours for the moment.
    const mode_t previous = umask(0177);
    // umask 0177 clears every bit but owner read and write, so the socket file appears as 0600.
    const int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(previous);
    bool no_group = false;
    // A failure of bind, restrict or listen closes the descriptor; errno is saved around close so
    // the caller sees the failing call's error.
    if (bound != 0 || !restrict_socket(path, &no_group) || listen(fd, SOMAXCONN) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace qvapp
