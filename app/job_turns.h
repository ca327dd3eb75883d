#pragma once
// One job at a time per printer, whatever PAPPL's own scheduler does.
//
// PAPPL 1.3.1 can start two threads for one printer when jobs arrive
// together (it tests for a running job without its lock), and then both may
// run the same job. The print callbacks therefore take a turn before they
// touch the printer: another job of the same printer waits until the job
// holding the turn has ended, and a second
// thread PAPPL started for a job that already has a turn does not print it
// again: it waits for the first thread and reports the same result.
//
// The same registry knows which jobs are inside a callback, which lets the
// application stop promptly: on SIGTERM every job stops at its next safe
// point and its thread parks (the job stays "processing" in the saved state,
// its document stays in the spool directory); once no job is between two
// safe points, the state is saved and the process ends, without PAPPL's
// wait of up to a minute for active jobs.
#include <pappl/pappl.h>

#include <string>
#include <vector>

namespace qvapp {

struct RestoredJob;

class JobTurn {
public:
    enum class Kind {
        Granted,    // this thread prints the job; release() when done
        Duplicate,  // another thread printed (or prints) it; see result()
        Cancelled,  // the job was cancelled while it waited for its turn
        Stopping,   // the application is stopping: park()
    };

    // Waits (bounded by cancel and stop) for the printer's turn.
    explicit JobTurn(pappl_job_t* job);
    ~JobTurn();  // releases a granted turn not yet released (as failed)
    JobTurn(const JobTurn&) = delete;
    JobTurn& operator=(const JobTurn&) = delete;

    Kind kind() const { return kind_; }
    // For a duplicate: the first thread's result and the impressions it
    // left counted on the job.
    bool result() const { return result_; }
    int impressions() const { return impressions_; }

    // Ends the turn with the job's result and its final impression count.
    void release(bool result, int impressions);

private:
    pappl_job_t* job_;
    int printer_id_;
    int job_id_;
    Kind kind_ = Kind::Granted;
    bool released_ = false;
    bool result_ = false;
    int impressions_ = 0;
};

// True once SIGTERM asked the application to stop.
bool stopping();
// Marks this thread's job as stopped at a safe point and never returns: the
// job is resumed after the restart.
[[noreturn]] void park(pappl_job_t* job, const char* why);

// Sets up the signal handling and the timer that ends a stopping server and
// starts restored jobs one at a time. `state_file` is where the state is
// saved on the way out.
void start_job_turns(pappl_system_t* system, const std::string& state_file);

// Jobs the restart turned into held jobs: released one at a time, oldest
// first, each once its printer has nothing else to do.
void note_restored_jobs(const std::vector<RestoredJob>& jobs);

}  // namespace qvapp
