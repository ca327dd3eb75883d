// Job set-up through the real qvback binary, started as the scheduler starts
// it: argument checks, the option log, TIFF detection, the job directory and
// the spool file, and every way spooling can fail. Tests that look at the
// spool file afterwards keep it with QVBACK_KEEP_JOB_FILES=1.
//
// Each case runs in private network and mount namespaces: the backend's /tmp
// and /var/spool/cups are the test's own, and its printer is a listener on
// 127.0.0.1:16002 that hangs up at once, so every job that gets past spooling
// ends quickly with a print error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "common/child_process.h"
#include "namespaces.h"
#include "output.h"
#include "ppd_fixture.h"
#include "process.h"
#include "scheduler_job.h"

namespace {

using qvtest::ProcResult;
using qvtest::ProcSpec;
using qvtest::has_line;

// Accepts connections on 127.0.0.1:16002 and closes each one at once.
class HangUpPrinter {
public:
    HangUpPrinter() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(16002);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0;
        if (ok_)
            thread_ = std::thread([this] {
                while (!stop_) {
                    int c = accept(fd_, nullptr, nullptr);
                    if (c >= 0) close(c);
                }
            });
    }
    ~HangUpPrinter() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class JobSetup : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PRIVATE_NAMESPACES("/tmp", "/var/spool/cups");
        printer_ = std::make_unique<HangUpPrinter>();
        ASSERT_TRUE(printer_->ok());
        work_ = qvtest::make_temp_dir("job");
        ppd_ = work_ + "/queue.ppd";
        // The documents here are arbitrary bytes, not PDFs. Without a
        // duplex option no preparation stage reads them, so they reach the
        // send step as they were spooled (a stage would refuse them as
        // unreadable).
        qvtest::PpdDefaults defaults;
        defaults.duplex = "";
        ASSERT_TRUE(qvtest::write_test_ppd(ppd_, defaults));
    }

    // The scheduler's way: argv[0] is the device URI, DEVICE_URI and PPD in
    // the environment.
    ProcSpec job(const std::string& id, const std::string& title, const std::string& options = "",
                 const std::string& file = "") {
        ProcSpec spec = qvtest::scheduler_job("qvback://127.0.0.1", id, title, options);
        if (!file.empty()) spec.argv.push_back(file);
        spec.env["PPD"] = ppd_;
        spec.timeout_s = 60;
        return spec;
    }

    std::unique_ptr<HangUpPrinter> printer_;
    std::string work_, ppd_;
};

bool spooled_then_sent(const ProcResult& r) {
    return r.exited(5) && r.out.find("Process  print error  ") != std::string::npos;
}

TEST(BackendArgs, WrongArgumentCountIsRefused) {
    for (int argc : {2, 3, 4, 5, 8, 9}) {
        ProcSpec spec;
        spec.exe = QVBACK_PATH;
        spec.argv = {"qvback"};
        for (int i = 1; i < argc; ++i) spec.argv.push_back("x");
        ProcResult r = qvtest::run(spec);
        EXPECT_TRUE(r.exited(1)) << argc;
        auto lines = qvtest::split_lines(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[0], "qvback V3.0.4");
        EXPECT_EQ(lines[1], "ALERT: qvback [HNV] params count error, argc=" + std::to_string(argc));
        EXPECT_EQ(r.out, "");
    }
}

TEST(BackendArgs, NoDeviceUriEndsTheJob) {
    ProcSpec spec;
    spec.exe = QVBACK_PATH;
    spec.argv = {"/usr/lib/cups/backend/qvback", "1", "u", "t", "1", ""};
    spec.env["DEVICE_URI"] = std::nullopt;
    ProcResult r = qvtest::run(spec);
    EXPECT_TRUE(r.exited(5));
    EXPECT_EQ(r.out, "print init error \n");
}

TEST_F(JobSetup, StdinIsSpooledByteForByte) {
    struct Case {
        const char* id;
        std::string data;
    };
    std::string binary;
    for (int i = 0; i < 300000; ++i) binary += static_cast<char>((i * 7919) & 0xFF);
    const Case cases[] = {
        {"42", ""},
        {"43", std::string(102400, 'a')},
        {"44", std::string(102401, 'b')},
        {"45", std::string("\0\x01\xff\0%PDF", 8) + binary},
    };
    bool first = true;
    for (const auto& c : cases) {
        ProcSpec spec = job(c.id, "report.pdf");
        spec.env["QVBACK_KEEP_JOB_FILES"] = "1";
        spec.stdin_data = c.data;
        ProcResult r = qvtest::run(spec);
        ASSERT_TRUE(spooled_then_sent(r)) << c.id << "\n" << r.err;
        std::string spool = std::string("/tmp/qvback/") + c.id + "/" + c.id;
        EXPECT_EQ(qvtest::read_file(spool), c.data) << c.id;
        EXPECT_NE(r.err.find("ALERT: qvback [HNV] spoolfile: " + spool), std::string::npos);
        EXPECT_NE(r.err.find("ALERT: alert qvback [cin] begin: \n"), std::string::npos);
        EXPECT_NE(r.err.find("ALERT: alert qvback [cin] end: \n"), std::string::npos);
        // Directories are announced when made: both levels for the first job.
        auto made = qvtest::lines_with(r.out, "创建目录:");
        if (first) {
            EXPECT_EQ(made, (std::vector<std::string>{"创建目录:/tmp/qvback",
                                                      std::string("创建目录:/tmp/qvback/") + c.id}));
        } else {
            EXPECT_EQ(made, (std::vector<std::string>{std::string("创建目录:/tmp/qvback/") + c.id}));
        }
        first = false;
    }
    // The same job id again: the files kept from the first run go first.
    ASSERT_TRUE(qvtest::write_file("/tmp/qvback/42/stale.pdf", "from the first run"));
    ProcSpec again = job("42", "report.pdf");
    again.env["QVBACK_KEEP_JOB_FILES"] = "1";
    again.stdin_data = "second";
    ProcResult r = qvtest::run(again);
    ASSERT_TRUE(spooled_then_sent(r));
    EXPECT_EQ(qvtest::lines_with(r.err, "ALERT: alert qvback [HNV] removing leftover job files: /tmp/qvback/42"),
              std::vector<std::string>{"ALERT: alert qvback [HNV] removing leftover job files: /tmp/qvback/42"});
    EXPECT_EQ(qvtest::lines_with(r.out, "创建目录"), std::vector<std::string>{"创建目录:/tmp/qvback/42"});
    EXPECT_EQ(qvtest::read_file("/tmp/qvback/42/42"), "second");
    EXPECT_FALSE(qvtest::file_exists("/tmp/qvback/42/stale.pdf"));
    EXPECT_TRUE(has_line(r.err, "ALERT: alert qvback [HNV] job files kept: /tmp/qvback/42"));
    // Modes set, not inherited from /tmp: others may pass through
    // /tmp/qvback but not list it; the job's own files are private.
    struct stat st;
    ASSERT_EQ(lstat("/tmp/qvback", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    ASSERT_EQ(lstat("/tmp/qvback/42", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat("/tmp/qvback/42/42", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(JobSetup, OptionLogListsTheMapInKeyOrder) {
    ProcSpec spec = job("7", "report.pdf",
                        "PageSize=A4 media=iso_a4_210x297mm binding=long_edge ColorModel=Gray");
    spec.stdin_data = "x";
    ProcResult r = qvtest::run(spec);
    ASSERT_TRUE(spooled_then_sent(r)) << r.err;
    auto log = qvtest::lines_with(r.err, "ALERT: alert qvback [HNV] ppd Option:");
    std::vector<std::string> entries, keys;
    for (auto& l : log) {
        entries.push_back(l.substr(l.find(':', 6) + 1));
        keys.push_back(entries.back().substr(0, entries.back().find('=')));
    }
    auto has = [&](const std::string& kv) {
        return std::find(entries.begin(), entries.end(), kv) != entries.end();
    };
    EXPECT_TRUE(has("pagesize=A4"));
    EXPECT_TRUE(has("colormodel=Gray"));
    EXPECT_TRUE(has("media=iso a4 210x297mm"));
    EXPECT_TRUE(has("binding=long_edge"));
    EXPECT_TRUE(has("pagesize.width=595.000000"));
    EXPECT_TRUE(has("uri=127.0.0.1"));
    EXPECT_TRUE(has("print_id=7"));
    EXPECT_TRUE(has("ppd_name=" + ppd_));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_NE(r.err.find("ALERT: alert qvback [HNV] CTRL OPTION: binding-->long_edge\n"), std::string::npos);
    EXPECT_NE(r.err.find("ALERT: alert qvback [HNV]  PageSize=A4\n"), std::string::npos);
}

TEST_F(JobSetup, WithoutPpdTheLogHoldsOnlyTheJobIdentity) {
    ProcSpec spec = job("8", "report.pdf", "PageSize=A4");
    spec.env["PPD"] = std::nullopt;
    spec.stdin_data = "x";
    ProcResult r = qvtest::run(spec);
    ASSERT_TRUE(spooled_then_sent(r)) << r.err;
    auto log = qvtest::lines_with(r.err, "ALERT: alert qvback [HNV] ppd Option:");
    std::vector<std::string> expected = {
        "ALERT: alert qvback [HNV] ppd Option:print_copies=1",
        "ALERT: alert qvback [HNV] ppd Option:print_id=8",
        "ALERT: alert qvback [HNV] ppd Option:print_job=report.pdf",
        "ALERT: alert qvback [HNV] ppd Option:print_user=alice",
        "ALERT: alert qvback [HNV] ppd Option:uri=127.0.0.1",
    };
    EXPECT_EQ(log, expected);
    EXPECT_NE(r.err.find("ALERT: alert qvback [HNV] 无法找到PPD文件名称 \n"), std::string::npos);
}

TEST_F(JobSetup, TiffTitlesSendTheSchedulersSpoolFile) {
    struct Case {
        const char* id;
        const char* title;
        bool tiff;
        const char* ext;  // nullptr: no extension line
    };
    const Case cases[] = {
        {"3", "scan.TIFF", true, "TIFF"},
        {"123456", "photo.tif", true, "tif"},
        {"5", "report.tif.pdf", false, "pdf"},
        {"6", "scan.Tif", false, "Tif"},
        {"9", "no extension", false, nullptr},
    };
    for (const auto& c : cases) {
        ProcSpec spec = job(c.id, c.title);
        spec.env["QVBACK_KEEP_JOB_FILES"] = "1";
        spec.stdin_data = "document on stdin";
        ProcResult r = qvtest::run(spec);
        ASSERT_TRUE(spooled_then_sent(r)) << c.title << "\n" << r.err;
        auto type_lines = qvtest::lines_with(r.err, "[TIF] ppd file type：");
        if (c.ext) {
            ASSERT_EQ(type_lines.size(), 1u) << c.title;
            EXPECT_EQ(type_lines[0], std::string("ALERT: alert qvback [TIF] ppd file type：") + c.ext);
        } else {
            EXPECT_TRUE(type_lines.empty()) << c.title;
        }
        const std::string job_dir = std::string("/tmp/qvback/") + c.id;
        if (c.tiff) {
            char expect[64];
            snprintf(expect, sizeof expect, "/var/spool/cups/d%05d-001", atoi(c.id));
            EXPECT_NE(r.err.find(std::string("ALERT: qvback [TIF] spoolfile: ") + expect + "\n"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(std::string("ALERT: alert qvback [TIF] ppd file is tif:") + c.ext),
                      std::string::npos);
            EXPECT_FALSE(qvtest::file_exists(job_dir)) << "a TIFF job spools nothing";
            EXPECT_EQ(r.err.find("[cin] begin"), std::string::npos) << "stdin must stay unread";
        } else {
            EXPECT_EQ(qvtest::read_file(job_dir + "/" + c.id), "document on stdin");
        }
    }
}

TEST_F(JobSetup, FileArgumentIsCopiedWithoutAShell) {
    // An injected command would create "injected" in the backend's working
    // directory, which is ours and, when we are root, the account's that cp
    // runs as, so an injected command could write there.
    ASSERT_EQ(chdir(work_.c_str()), 0);
    if (auto tools = qvchild::tool_identity()) {
        ASSERT_EQ(chown(work_.c_str(), tools->uid, tools->gid), 0);
    }
    const std::string marker = work_ + "/injected";
    const std::vector<std::string> names = {
        work_ + "/plain.pdf",
        work_ + "/with space.pdf",
        work_ + "/x$(touch injected).pdf",
        work_ + "/y;touch injected;.pdf",
        work_ + "/`touch injected`'\".pdf",
        work_ + "/new\nline.pdf",
        work_ + "/*?[a] {b,c} ~ #!|&<>.pdf",
        "-n.pdf",  // relative, and would read as an option of cp
    };
    int id = 20;
    for (const auto& name : names) {
        ASSERT_TRUE(qvtest::write_file(name, "content of " + name));
        ProcSpec spec = job(std::to_string(id), "report.pdf", "", name);
        spec.env["QVBACK_KEEP_JOB_FILES"] = "1";
        ProcResult r = qvtest::run(spec);
        ASSERT_TRUE(spooled_then_sent(r)) << name << "\n" << r.err;
        // A line break in the name must not start a scheduler line of its own.
        std::string logged = name;
        std::replace(logged.begin(), logged.end(), '\n', '?');
        EXPECT_NE(r.err.find("ALERT: alert qvback [HNV] 打印文件： " + logged + "\n"), std::string::npos);
        std::string spool = "/tmp/qvback/" + std::to_string(id) + "/" + std::to_string(id);
        EXPECT_EQ(qvtest::read_file(spool), "content of " + name) << name;
        struct stat st;
        ASSERT_EQ(lstat(spool.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "cp must not give the copy the source's mode";
        EXPECT_FALSE(qvtest::file_exists(marker)) << "shell ran for " << name;
        ++id;
    }
}

// cp reads the user's document with the unprivileged account's rights, not
// root's: a file only root may read is not copied, and nothing is sent.
TEST_F(JobSetup, FileArgumentIsReadWithoutRootsRights) {
    if (!qvchild::tool_identity()) GTEST_SKIP() << "the tools run as root's stand-in only when we are root";
    const std::string secret = work_ + "/root-only.pdf";
    ASSERT_TRUE(qvtest::write_file(secret, "only root may read this"));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ProcResult r = qvtest::run(job("28", "report.pdf", "", secret));
    EXPECT_TRUE(r.exited(5)) << r.err;
    EXPECT_NE(r.err.find("writefilefromfile error  \n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DEBUG: cp: "), std::string::npos) << "cp's own complaint: " << r.err;
    EXPECT_EQ(r.out.find("Process  print"), std::string::npos) << "must not reach the printer";
    EXPECT_FALSE(qvtest::file_exists("/tmp/qvback/28")) << "job files left behind";
}

TEST_F(JobSetup, SpoolingFailuresEndTheJobWithCode5) {
    // A file argument that does not exist.
    ProcResult missing = qvtest::run(job("30", "report.pdf", "", work_ + "/nothing.pdf"));
    EXPECT_TRUE(missing.exited(5));
    EXPECT_NE(missing.err.find("writefilefromfile error  \n"), std::string::npos);
    EXPECT_EQ(missing.out.find("Process  print"), std::string::npos) << "must not reach the printer";

    // Job ids that are not plain numbers never become paths.
    for (const char* id : {"../31", "31/..", "3 1", "", "31x"}) {
        ProcSpec spec = job(id, "report.pdf");
        spec.stdin_data = "x";
        ProcResult r = qvtest::run(spec);
        EXPECT_TRUE(r.exited(5)) << id;
        EXPECT_NE(r.err.find(std::string("ALERT: alert qvback [HNV] invalid job id: ") + id), std::string::npos);
        EXPECT_EQ(r.out.find("Process  print"), std::string::npos);
    }
    EXPECT_FALSE(qvtest::file_exists("/tmp/31"));
}

// Anyone can take /tmp/qvback before the first job: a directory of their
// own, a symbolic link, a plain file. The job still prints, from a private
// directory under TMPDIR, and nothing is written through or into the
// foreign path.
struct ForeignRoot {
    const char* name;
    std::function<bool(const std::string& victim)> plant;
    const char* why;  // as the ALERT line says it
};

void expect_private_directory_used(const ForeignRoot& c, const ProcResult& r, const std::string& tmpdir,
                                   const std::string& id) {
    ASSERT_TRUE(spooled_then_sent(r)) << c.name << "\n" << r.err;
    auto alert = qvtest::lines_with(r.err, std::string("ALERT: alert qvback [HNV] /tmp/qvback is ") + c.why +
                                               ", not used: job files go to " + tmpdir + "/qvback-");
    ASSERT_EQ(alert.size(), 1u) << c.name << "\n" << r.err;
    const std::string root = alert[0].substr(alert[0].rfind(' ') + 1);
    EXPECT_TRUE(has_line(r.err, "ALERT: qvback [HNV] spoolfile: " + root + "/" + id + "/" + id)) << r.err;
    // The private directory goes with the job.
    EXPECT_FALSE(qvtest::file_exists(root)) << c.name;
}

TEST_F(JobSetup, ForeignJobRootIsNeverUsed) {
    const std::string victim = work_ + "/victim";
    const ForeignRoot cases[] = {
        {"symbolic link to a directory",
         [](const std::string& v) { return mkdir(v.c_str(), 0777) == 0 && symlink(v.c_str(), "/tmp/qvback") == 0; },
         "a symbolic link"},
        {"dangling symbolic link", [](const std::string& v) { return symlink(v.c_str(), "/tmp/qvback") == 0; },
         "a symbolic link"},
        {"plain file", [](const std::string&) { return qvtest::write_file("/tmp/qvback", "not a directory"); },
         "not a directory"},
    };
    const std::string tmpdir = work_ + "/spooltmp";
    ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
    int id = 40;
    for (const auto& c : cases) {
        qvtest::sh("rm -rf /tmp/qvback '" + victim + "'");
        ASSERT_TRUE(c.plant(victim)) << c.name;
        ProcSpec spec = job(std::to_string(id), "report.pdf");
        spec.env["TMPDIR"] = tmpdir;
        spec.stdin_data = "secret";
        ProcResult r = qvtest::run(spec);
        expect_private_directory_used(c, r, tmpdir, std::to_string(id));
        // Nothing went through the foreign path.
        EXPECT_FALSE(qvtest::file_exists(victim + "/" + std::to_string(id))) << c.name;
        if (std::string(c.name) == "plain file") {
            EXPECT_EQ(qvtest::read_file("/tmp/qvback"), "not a directory");
        }
        if (std::string(c.name) == "dangling symbolic link") {
            EXPECT_FALSE(qvtest::file_exists(victim)) << "nothing made at the link's target";
        }
        ++id;
    }
}

TEST_F(JobSetup, AnotherUsersJobRootIsNeverUsed) {
    // Only root can make a directory that belongs to somebody else.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's directory";
    ASSERT_EQ(mkdir("/tmp/qvback", 0777), 0);
    ASSERT_EQ(chmod("/tmp/qvback", 0777), 0);
    ASSERT_EQ(chown("/tmp/qvback", 4242, 4242), 0);
    const std::string tmpdir = work_ + "/spooltmp";
    ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
    ProcSpec spec = job("45", "report.pdf");
    spec.env["TMPDIR"] = tmpdir;
    spec.stdin_data = "secret";
    ProcResult r = qvtest::run(spec);
    expect_private_directory_used({"another user's directory", nullptr, "owned by another user"}, r, tmpdir, "45");
    EXPECT_FALSE(qvtest::file_exists("/tmp/qvback/45"));
    struct stat st;
    ASSERT_EQ(lstat("/tmp/qvback", &st), 0);
    EXPECT_EQ(st.st_uid, 4242u) << "the other user's directory is left as it was";
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    // Without TMPDIR the private directory is made in /tmp.
    spec.env["TMPDIR"] = std::nullopt;
    r = qvtest::run(spec);
    expect_private_directory_used({"another user's directory", nullptr, "owned by another user"}, r, "/tmp", "45");
}

TEST_F(JobSetup, PlantedJobDirectoryIsRemovedNotFollowed) {
    // A symbolic link, or someone else's directory, in place of the job
    // directory itself: removed as a leftover, never written through.
    const std::string target = work_ + "/victim";
    ASSERT_EQ(mkdir(target.c_str(), 0777), 0);
    ASSERT_TRUE(qvtest::write_file(target + "/keep", "victim's file"));
    ASSERT_EQ(mkdir("/tmp/qvback", 0711), 0);
    ASSERT_EQ(symlink(target.c_str(), "/tmp/qvback/41"), 0);
    ProcSpec spec = job("41", "report.pdf");
    spec.stdin_data = "secret";
    spec.env["QVBACK_KEEP_JOB_FILES"] = "1";
    ProcResult r = qvtest::run(spec);
    ASSERT_TRUE(spooled_then_sent(r)) << r.err;
    EXPECT_TRUE(has_line(r.err, "ALERT: alert qvback [HNV] removing leftover job files: /tmp/qvback/41"));
    EXPECT_FALSE(qvtest::file_exists(target + "/41"));
    EXPECT_EQ(qvtest::read_file(target + "/keep"), "victim's file");
    struct stat st;
    ASSERT_EQ(lstat("/tmp/qvback/41", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(qvtest::read_file("/tmp/qvback/41/41"), "secret");

    // A leftover directory with a link to a file elsewhere inside it: the
    // link goes, the file it points to stays.
    ASSERT_EQ(symlink((target + "/keep").c_str(), "/tmp/qvback/41/link"), 0);
    ASSERT_EQ(mkdir("/tmp/qvback/41/sub", 0755), 0);
    ASSERT_TRUE(qvtest::write_file("/tmp/qvback/41/sub/file", "x"));
    spec.env["QVBACK_KEEP_JOB_FILES"] = std::nullopt;
    r = qvtest::run(spec);
    ASSERT_TRUE(spooled_then_sent(r)) << r.err;
    EXPECT_FALSE(qvtest::file_exists("/tmp/qvback/41"));
    EXPECT_EQ(qvtest::read_file(target + "/keep"), "victim's file");
}

TEST_F(JobSetup, FullDiskIsAFailureNotAShortSpoolFile) {
    std::string why;
    ASSERT_TRUE(qvtest::mount_small_tmpfs("/tmp/qvback", 64, &why)) << why;
    ProcSpec spec = job("50", "report.pdf");
    spec.stdin_data = std::string(1 << 20, 'z');
    ProcResult r = qvtest::run(spec);
    EXPECT_TRUE(r.exited(5)) << r.err;
    EXPECT_EQ(r.out.find("Process  print"), std::string::npos) << "a short spool file was sent";
    EXPECT_NE(r.out.find("Process writefilefromstdin \n"), std::string::npos);

    // The same through cp.
    std::string big = work_ + "/big.pdf";
    ASSERT_TRUE(qvtest::write_file(big, std::string(1 << 20, 'y')));
    r = qvtest::run(job("51", "report.pdf", "", big));
    EXPECT_TRUE(r.exited(5));
    EXPECT_NE(r.err.find("writefilefromfile error  \n"), std::string::npos);
}

}  // namespace
