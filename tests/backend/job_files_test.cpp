// The job's files through the real qvback, started as the scheduler starts
// it, with the real Ghostscript and the fake printer in a private namespace:
// the job directory and its files are private while the job runs, whatever
// the umask, and gone after every way a job can end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <memory>

#include "fixtures.h"
#include "namespaces.h"
#include "output.h"
#include "printer_fixture.h"
#include "process.h"
#include "scheduler_job.h"
#include "backend/spool.h"
#include "job/job_dir.h"
#include "common/child_process.h"

namespace {

using qvtest::ProcResult;
using qvtest::ProcSpec;
using qvtest::has_line;

// Who owns the job's files: the account the document tools run as when the
// backend runs as root, else the backend's own user.
uid_t job_files_owner() {
    const auto tools = qvchild::tool_identity();
    return tools ? tools->uid : geteuid();
}

// "" when /tmp/qvback and the job directory `dir` hold the modes they must:
// 0711 above, 0700 for the directory, 0600 for every file, all of the job
// files' owner; else what is wrong. `files` counts the files seen.
std::string private_modes(const std::string& dir, int* files) {
    struct stat st;
    if (lstat("/tmp/qvback", &st) != 0 || (st.st_mode & 07777) != 0711) return "/tmp/qvback is not 0711";
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dir + " is not a directory";
    if ((st.st_mode & 07777) != 0700 || st.st_uid != job_files_owner())
        return dir + " is not 0700 and the job files' owner's";
    *files = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return "cannot list " + dir;
    std::string problem;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) {
            char mode[16];
            snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
            problem = name + " has mode " + mode;
        } else if (st.st_uid != job_files_owner()) {
            problem = name + " belongs to uid " + std::to_string(st.st_uid);
        }
        ++*files;
    }
    closedir(d);
    return problem;
}

class JobFiles : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PRIVATE_NAMESPACES("/tmp", "/var/spool/cups");
        // The scheduler's umask must not make the job's files readable.
        umask(022);
        work_ = qvtest::make_temp_dir("jobfiles");
        ASSERT_TRUE(qvtest::make_pdf(work_ + "/doc.pdf", 3));
        document_ = qvtest::read_file(work_ + "/doc.pdf");
        bin_ = work_ + "/bin";
        ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
        // A Ghostscript that takes its time, so that a signal lands while
        // the document is being prepared; it marks that it runs where the
        // tools' account may write.
        gs_running_ = qvtest::make_shared_temp_dir("marks") + "/gs-running";
        ASSERT_TRUE(qvtest::write_stand_in(bin_, "gs", qvtest::slow_tool(gs_running_, 5)));
    }
    void TearDown() override { printer_.stop(); }

    // A job that the preparation stages work on: page selection with the
    // queue's PPD, so Ghostscript writes files of its own next to the spool
    // file.
    ProcSpec job(const std::string& id) const {
        ProcSpec spec = qvtest::scheduler_job("qvback://127.0.0.1", id, "report.pdf", "page-ranges=1-2");
        spec.env["PPD"] = qvtest::queue_ppd();
        spec.stdin_data = document_;
        return spec;
    }

    std::string work_, bin_, document_, gs_running_;
    qvtest::PrinterFixture printer_;
};

// The moment of a running job at which the test looks at its files.
enum class Moment {
    None,       // only after the end
    Polling,    // the printer has been asked for the task's state
    Spooling,   // the backend has taken the first bytes of its input
    Preparing,  // the stand-in Ghostscript runs
};

struct EndCase {
    const char* name;
    std::function<void(qvemu::Script&)> printer;  // nullptr: nobody listens
    Moment watch;
    bool stdin_pipe = false;  // the document trickles in through a pipe
    bool slow_gs = false;
    bool sigterm = false;     // sent at `watch`
    bool keep = false;        // QVBACK_KEEP_JOB_FILES=1
    int exit_code = 0;        // -1: ended by SIGTERM's default action
    int min_files = 1;        // files in the job directory at `watch`
};

TEST_F(JobFiles, PrivateWhileTheJobRunsAndGoneAfterEveryEnd) {
    const EndCase cases[] = {
        {"finished", [](qvemu::Script& s) { s.states = {"STARTED", "STARTED", "FINISHED"}; }, Moment::Polling,
         false, false, false, false, 0, 2},
        {"failed: print refused", [](qvemu::Script& s) { s.refuse[qvemu::kCodePrint] = {3, "printer busy"}; },
         Moment::None, false, false, false, false, 5},
        {"failed: printer unreachable", nullptr, Moment::None, false, false, false, false, 1},
        {"cancelled at the printer", [](qvemu::Script& s) { s.states = {"STARTED", "CANCELED"}; }, Moment::None,
         false, false, false, false, 5},
        {"cancelled: SIGTERM while polling", [](qvemu::Script& s) { s.states = {"STARTED"}; }, Moment::Polling,
         false, false, true, false, 5, 2},
        {"SIGTERM while spooling", [](qvemu::Script&) {}, Moment::Spooling, true, false, true, false, -1, 1},
        {"SIGTERM while preparing", [](qvemu::Script&) {}, Moment::Preparing, false, true, true, false, -1, 1},
        {"finished, files kept", [](qvemu::Script& s) { s.states = {"FINISHED"}; }, Moment::None, false, false,
         false, true, 0},
    };
    int id = 10;
    std::string kept;
    for (const auto& c : cases) {
        const std::string jid = std::to_string(id++);
        if (c.keep) kept = jid;
        const std::string dir = "/tmp/qvback/" + jid;
        printer_.stop();
        if (c.printer) {
            qvemu::Script script;
            c.printer(script);
            ASSERT_NO_FATAL_FAILURE(printer_.start(script));
        }
        ProcSpec spec = job(jid);
        if (c.keep) spec.env["QVBACK_KEEP_JOB_FILES"] = "1";
        if (c.slow_gs) qvtest::put_first_on_path(spec, bin_);
        int writer = -1;
        if (c.stdin_pipe) {
            const std::string fifo = work_ + "/stdin" + jid;
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            spec.stdin_data.reset();
            spec.stdin_file = fifo;
        }
        qvtest::Child child;
        ASSERT_TRUE(child.start(spec)) << c.name;
        if (c.stdin_pipe) {
            writer = open(spec.stdin_file.c_str(), O_WRONLY);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(write(writer, document_.data(), 1000), 1000);
        }
        if (c.watch != Moment::None) {
            bool reached = false;
            switch (c.watch) {
                case Moment::Polling:
                    reached = printer_->core().wait_for_requests(qvemu::kCodeTaskState, 1, std::chrono::seconds(60));
                    break;
                case Moment::Spooling:
                    // The spool file is open before the first read.
                    reached = qvtest::wait_until([&] { return qvtest::pipe_unread(writer) == 0; }, 60);
                    break;
                case Moment::Preparing:
                    reached = qvtest::wait_until([&] { return qvtest::file_exists(gs_running_); }, 60);
                    break;
                case Moment::None:
                    break;
            }
            ASSERT_TRUE(reached) << c.name << "\n" << child.err_so_far();
            int files = 0;
            EXPECT_EQ(private_modes(dir, &files), "") << c.name;
            EXPECT_GE(files, c.min_files) << c.name;
            if (c.sigterm) child.signal(SIGTERM);
        }
        ProcResult r = child.wait();
        if (writer >= 0) close(writer);
        if (c.exit_code < 0) {
            EXPECT_EQ(r.term_signal, SIGTERM) << c.name << "\n" << r.err;
        } else {
            EXPECT_TRUE(r.exited(c.exit_code)) << c.name << "\n" << r.err;
        }
        if (c.keep) {
            int files = 0;
            EXPECT_EQ(private_modes(dir, &files), "") << c.name;
            EXPECT_GE(files, 2) << c.name << ": the spool file and Ghostscript's";
            EXPECT_TRUE(has_line(r.err, "ALERT: alert qvback [HNV] job files kept: " + dir)) << c.name;
        } else {
            EXPECT_FALSE(qvtest::file_exists(dir)) << c.name << ": job files left behind";
        }
    }
    // Nothing else was left in the job root either.
    EXPECT_EQ(qvtest::sh("test \"$(ls -A /tmp/qvback)\" = " + kept), 0);
}

// The hook that lets the document tools run under an unprivileged account:
// the directory and its entries change owner, links are not followed, and
// the modes stay private.
TEST(JobFilesOwner, GivenToAnotherAccountWithoutFollowingLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
    const std::string work = qvtest::make_temp_dir("owner");
    const std::string dir = work + "/job", outside = work + "/outside";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(qvtest::write_file(dir + "/7", "spool"));
    ASSERT_EQ(chmod((dir + "/7").c_str(), 0600), 0);
    ASSERT_TRUE(qvtest::write_file(outside, "not the job's"));
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(qvjob::give_job_files_to(dir, 4242, 4243), 0);
    struct stat st;
    for (const std::string& path : {dir, dir + "/7", dir + "/link"}) {
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4242u) << path;
        EXPECT_EQ(st.st_gid, 4243u) << path;
    }
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat((dir + "/7").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the link was followed";
    // A link in place of the directory is refused.
    ASSERT_EQ(symlink(dir.c_str(), (work + "/dirlink").c_str()), 0);
    EXPECT_EQ(qvjob::give_job_files_to(work + "/dirlink", 0, 0), -1);
}

}  // namespace
