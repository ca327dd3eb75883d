#include "job_turns.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "restart.h"

namespace qvapp {
namespace {

using Key = std::pair<int, int>;  // printer id, job id

struct Claim {
    std::thread::id owner;
    bool done = false;
    bool parked = false;
    bool result = false;
    int impressions = 0;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::map<Key, Claim> g_claims;  // jobs a thread has taken on
std::map<int, int> g_turns;     // printer id -> the job holding its turn
std::set<Key> g_restored;       // held by the restart, not yet released

std::atomic<bool> g_stop{false};
std::atomic<long> g_stop_time{0};
struct sigaction g_previous_term;
struct sigaction g_previous_int;
bool g_handler_installed = false;
pappl_system_t* g_system = nullptr;
std::string g_state_file;

// A stopping server waits this long for jobs to reach a safe point, then
// saves what it has and ends anyway, well inside a service manager's patience.
constexpr long kStopBoundSeconds = 8;

void request_stop() {
    if (!g_stop.exchange(true)) g_stop_time = time(nullptr);
}

void on_stop_signal(int signum) {
    request_stop();
    // PAPPL's own handler records the request too; its main loop then
    // ends by itself when no job is active.
    const struct sigaction& previous = signum == SIGINT ? g_previous_int : g_previous_term;
    if (previous.sa_handler != SIG_IGN && previous.sa_handler != SIG_DFL && !(previous.sa_flags & SA_SIGINFO) &&
        previous.sa_handler)
        previous.sa_handler(signum);
}

// Called from the main loop's first turn, after PAPPL installed its own
// handlers, which ours then chain to.
void install_handler() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGTERM, &action, &g_previous_term) == 0 && sigaction(SIGINT, &action, &g_previous_int) == 0)
        g_handler_installed = true;
}

void prune_claims() {
    if (g_claims.size() < 512) return;
    for (auto it = g_claims.begin(); it != g_claims.end();) {
        if (it->second.done && g_claims.size() > 256)
            it = g_claims.erase(it);
        else
            ++it;
    }
}

bool job_has_ended(pappl_printer_t* printer, int job_id) {
    pappl_job_t* job = papplPrinterFindJob(printer, job_id);
    return !job || papplJobGetState(job) >= IPP_JSTATE_STOPPED;
}

struct QueueLook {
    bool busy = false;        // a job is pending or processing
    std::vector<int> held;    // held jobs, in no particular order
};

void look_at_job(pappl_job_t* job, void* data) {
    auto* look = static_cast<QueueLook*>(data);
    const ipp_jstate_t state = papplJobGetState(job);
    if (state == IPP_JSTATE_PENDING || state == IPP_JSTATE_PROCESSING) look->busy = true;
    if (state == IPP_JSTATE_HELD) look->held.push_back(papplJobGetID(job));
}

// Releases the oldest job the restart held, once the printer has nothing
// else to do: restored jobs print one after another, as they were queued.
void release_restored(pappl_printer_t* printer, void*) {
    const int printer_id = papplPrinterGetID(printer);
    std::vector<int> waiting;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (g_turns.count(printer_id)) return;
        for (const auto& key : g_restored)
            if (key.first == printer_id) waiting.push_back(key.second);
    }
    if (waiting.empty()) return;
    QueueLook look;
    papplPrinterIterateActiveJobs(printer, look_at_job, &look, 1, 0);
    std::sort(waiting.begin(), waiting.end());
    int next = 0;
    for (int id : waiting) {
        if (std::find(look.held.begin(), look.held.end(), id) != look.held.end()) {
            next = id;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // Cancelled or otherwise gone meanwhile: nothing to release.
        for (int id : waiting)
            if (std::find(look.held.begin(), look.held.end(), id) == look.held.end())
                g_restored.erase({printer_id, id});
        if (look.busy || next == 0) return;
        g_restored.erase({printer_id, next});
    }
    if (pappl_job_t* job = papplPrinterFindJob(printer, next)) {
        papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Starting again after the restart.");
        papplJobRelease(job, nullptr);
    }
}

// The domain sockets this process listens on (PAPPL's, for its own
// command line): PAPPL removes its socket on an orderly exit, and a socket
// file left behind would make the next server's sub-commands knock on a
// door nobody answers until it is bound again.
void remove_own_domain_sockets() {
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return;
    while (dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        if (!end || *end != '\0' || fd < 0 || fd == dirfd(fds)) continue;
        sockaddr_un address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0')
            continue;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
            continue;
        address.sun_path[sizeof address.sun_path - 1] = '\0';
        unlink(address.sun_path);
    }
    closedir(fds);
}

void count_active(pappl_printer_t* printer, void* data) {
    *static_cast<int*>(data) += papplPrinterGetNumberOfActiveJobs(printer);
}

void finish_stopping() {
    // Without active jobs PAPPL's main loop ends by itself, and cleans up
    // behind it (its listeners, its domain socket).
    int active = 0;
    papplSystemIteratePrinters(g_system, count_active, &active);
    if (active == 0) return;
    size_t working = 0, parked = 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        for (const auto& [key, claim] : g_claims) {
            if (claim.done) continue;
            if (claim.parked)
                ++parked;
            else
                ++working;
        }
    }
    const bool late = time(nullptr) - g_stop_time.load() >= kStopBoundSeconds;
    if (working > 0 && !late) return;
    if (working > 0)
        papplLog(g_system, PAPPL_LOGLEVEL_WARN, "%zu job(s) did not reach a safe point in time; they start again "
                 "after the restart.", working);
    papplLog(g_system, PAPPL_LOGLEVEL_INFO, "Stopping with the active jobs kept for the next start (%zu stopped "
             "while printing).", parked);
    if (!g_state_file.empty()) papplSystemSaveState(g_system, g_state_file.c_str());
    remove_own_domain_sockets();
    // The job threads are parked inside the print callbacks; PAPPL would
    // wait for them for a minute and then tear the printers down under
    // them. Nothing is left to write.
    _exit(0);
}

bool tick(pappl_system_t* system, void*) {
    if (!g_handler_installed) install_handler();
    // A Shutdown-All-Printers request ("qv-printer-app shutdown") stops
    // jobs the same way as a signal.
    if (papplSystemIsShutdown(system)) request_stop();
    if (g_stop) {
        finish_stopping();
        return true;
    }
    papplSystemIteratePrinters(system, release_restored, nullptr);
    return true;
}

}  // namespace

JobTurn::JobTurn(pappl_job_t* job)
    : job_(job), printer_id_(papplPrinterGetID(papplJobGetPrinter(job))), job_id_(papplJobGetID(job)) {
    pappl_printer_t* printer = papplJobGetPrinter(job);
    const Key key{printer_id_, job_id_};
    std::unique_lock<std::mutex> lock(g_mu);
    auto it = g_claims.find(key);
    if (it != g_claims.end() && it->second.owner != std::this_thread::get_id()) {
        // PAPPL started this job a second time. The first thread prints it;
        // this one only reports the same end.
        lock.unlock();
        papplLogJob(job, PAPPL_LOGLEVEL_WARN, "A second print thread for this job; it is not printed again.");
        lock.lock();
        for (;;) {
            it = g_claims.find(key);
            if (it == g_claims.end() || it->second.done) break;
            if (g_stop) {
                kind_ = Kind::Stopping;
                return;
            }
            g_cv.wait_for(lock, std::chrono::milliseconds(200));
        }
        kind_ = Kind::Duplicate;
        if (it != g_claims.end()) {
            result_ = it->second.result;
            impressions_ = it->second.impressions;
        }
        released_ = true;
        return;
    }
    prune_claims();
    g_claims[key] = Claim{std::this_thread::get_id()};
    bool told = false;
    for (;;) {
        auto turn = g_turns.find(printer_id_);
        if (turn == g_turns.end() || turn->second == job_id_) break;
        if (g_stop) {
            kind_ = Kind::Stopping;
            return;
        }
        const int holder = turn->second;
        lock.unlock();
        const bool cancelled = papplJobIsCanceled(job);
        const bool holder_ended = job_has_ended(printer, holder);
        if (!told && !cancelled && !holder_ended) {
            papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Waiting for job %d to end.", holder);
            papplJobSetMessage(job, "Waiting for job %d to end.", holder);
            told = true;
        }
        lock.lock();
        if (cancelled) {
            kind_ = Kind::Cancelled;
            auto& claim = g_claims[key];
            claim.done = true;
            claim.result = true;
            released_ = true;
            g_cv.notify_all();
            return;
        }
        if (holder_ended) {
            // Its thread went without giving the turn back (PAPPL ended
            // the job between two callbacks).
            auto again = g_turns.find(printer_id_);
            if (again != g_turns.end() && again->second == holder) g_turns.erase(again);
            continue;
        }
        g_cv.wait_for(lock, std::chrono::milliseconds(200));
    }
    g_turns[printer_id_] = job_id_;
}

JobTurn::~JobTurn() {
    if (kind_ == Kind::Granted && !released_) release(false, 0);
}

void JobTurn::release(bool result, int impressions) {
    if (released_) return;
    released_ = true;
    std::lock_guard<std::mutex> lock(g_mu);
    auto& claim = g_claims[{printer_id_, job_id_}];
    claim.done = true;
    claim.result = result;
    claim.impressions = impressions;
    auto turn = g_turns.find(printer_id_);
    if (turn != g_turns.end() && turn->second == job_id_) g_turns.erase(turn);
    g_cv.notify_all();
}

bool stopping() { return g_stop.load(); }

void park(pappl_job_t* job, const char* why) {
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Stopped for the restart: %s", why);
    papplJobSetMessage(job, "Stopped for a restart of the printer application: %s", why);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        const Key key{papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job)};
        // A second thread PAPPL started for a job is not counted: the
        // job's own thread is.
        auto it = g_claims.find(key);
        if (it != g_claims.end() && it->second.owner == std::this_thread::get_id()) it->second.parked = true;
        g_cv.notify_all();
    }
    for (;;) {
        timespec wait{3600, 0};
        nanosleep(&wait, nullptr);
    }
}

void start_job_turns(pappl_system_t* system, const std::string& state_file) {
    g_system = system;
    g_state_file = state_file;
    papplSystemAddTimerCallback(system, 0, 1, tick, nullptr);
}

void note_restored_jobs(const std::vector<RestoredJob>& jobs) {
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto& job : jobs) g_restored.insert({job.printer_id, job.job_id});
}

}  // namespace qvapp
