// Who may administer the printer application, tried as root, as a member of
// the administrators' group and as an ordinary user, over the server's
// domain socket (with its own command line) and over TCP from localhost
// (with ipptool and a login), in the default mode and with
// listen-hostname=*. The accounts, their passwords and the PAM service
// exist only in the test's private mount namespace (private copies of
// /etc/passwd, /etc/group, /etc/shadow and /etc/pam.d bound over the real
// ones). Needs root: the commands run under the test users' ids.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "fixtures.h"
#include "namespaces.h"
#include "output.h"
#include "printer_core.h"
#include "process.h"
#include "tcp_printer.h"

namespace {

using qvtest::ProcResult;
using qvtest::ProcSpec;

constexpr int kPort = 18632;
const std::string kSystemUri = "localhost:18632/ipp/system";
const std::string kPassword = "s3cret-Qv";

struct User {
    const char* name;  // "root", "qvadm", "qvusr"
    uid_t uid;
    bool admin;
};
const User kUsers[] = {{"root", 0, true}, {"qvadm", 4201, true}, {"qvusr", 4202, false}};
constexpr gid_t kAdminGid = 4203;
const char* const kAdminGroup = "qvadmins";

using namespace qvapptest;

// The IPP status of ipptool's -tv output (of its last request).
std::string ipp_status(const std::string& out) {
    std::string status;
    for (const auto& line : qvtest::split_lines(out)) {
        size_t at = line.find("status-code = ");
        if (at == std::string::npos) continue;
        status = line.substr(at + 14);
        status = status.substr(0, status.find(' '));
    }
    return status;
}

// The command run as `user`: through setpriv for the test accounts (with
// the administrators' group as a supplementary group for qvadm).
ProcSpec as_user(const User& user, const std::string& exe, const std::vector<std::string>& args) {
    ProcSpec spec;
    spec.timeout_s = 60;
    leak_rules(spec);
    spec.env["HOME"] = "/tmp";
    spec.env["USER"] = user.name;
    if (user.uid == 0) {
        spec.exe = exe;
        spec.argv = {exe};
    } else {
        spec.exe = "/usr/bin/setpriv";
        const std::string id = std::to_string(user.uid);
        spec.argv = {"setpriv", "--reuid=" + id, "--regid=" + id};
        if (user.admin)
            spec.argv.push_back("--groups=" + std::to_string(kAdminGid));
        else
            spec.argv.push_back("--clear-groups");
        spec.argv.push_back("--");
        spec.argv.push_back(exe);
    }
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return spec;
}


// Headless Chromium driven through its DevTools pipe (descriptors 3 and 4,
// JSON messages ended by a zero byte): enough to load a page with a login,
// run a script in it and read the result. Every wait is bounded; the
// browser is killed when the object goes.
class Browser {
public:
    bool start(const std::string& profile, std::string* why) {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
            *why = "pipe";
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to[0], 3);
            dup2(from[1], 4);
            int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            const std::string dir = "--user-data-dir=" + profile;
            setenv("HOME", profile.c_str(), 1);
            execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--remote-debugging-pipe", dir.c_str(), "about:blank", (char*)nullptr);
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        write_fd_ = to[1];
        read_fd_ = from[0];
        if (pid_ < 0) {
            *why = "fork";
            return false;
        }
        std::string target = call("Target.createTarget", R"({"url":"about:blank"})", "", 30);
        std::string target_id = field(target, "targetId");
        if (target_id.empty()) {
            *why = "no target: " + target;
            return false;
        }
        session_ = field(call("Target.attachToTarget", R"({"targetId":")" + target_id + R"(","flatten":true})", "", 30),
                         "sessionId");
        if (session_.empty()) {
            *why = "no session";
            return false;
        }
        return true;
    }
    ~Browser() {
        if (write_fd_ >= 0) close(write_fd_);
        if (read_fd_ >= 0) close(read_fd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Every request of the page carries this Authorization header.
    bool login(const std::string& user, const std::string& password) {
        char encoded[512];
        const std::string plain = user + ":" + password;
        httpEncode64_2(encoded, sizeof encoded, plain.c_str(), static_cast<int>(plain.size()));
        call("Network.enable", "{}", session_, 30);
        return !call("Network.setExtraHTTPHeaders", R"({"headers":{"Authorization":"Basic )" + std::string(encoded) +
                                                        R"("}})",
                     session_, 30)
                    .empty();
    }

    // Loads `url` and waits until the document is complete.
    bool open(const std::string& url) {
        call("Page.navigate", R"({"url":")" + url + R"("})", session_, 30);
        const double end = qvtest::now_s() + 30;
        while (qvtest::now_s() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (eval("document.readyState") == "complete" && eval("location.href") != "about:blank") return true;
        }
        return false;
    }

    // The script's value as a string ("" when it has none).
    std::string eval(const std::string& script) {
        std::string quoted;
        for (char c : script) {
            if (c == '"' || c == '\\') quoted += '\\';
            if (c == '\n') {
                quoted += "\\n";
                continue;
            }
            quoted += c;
        }
        std::string reply = call("Runtime.evaluate", R"({"expression":")" + quoted + R"(","returnByValue":true})",
                                 session_, 30);
        return field(reply, "value");
    }

private:
    // Sends one command and returns its reply (events in between skipped).
    std::string call(const std::string& method, const std::string& params, const std::string& session,
                     double timeout_s) {
        const int id = ++next_id_;
        std::string msg = R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params;
        if (!session.empty()) msg += R"(,"sessionId":")" + session + "\"";
        msg += "}";
        msg.push_back('\0');
        if (write(write_fd_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "";
        const std::string mark = R"({"id":)" + std::to_string(id) + ",";
        const double end = qvtest::now_s() + timeout_s;
        while (qvtest::now_s() < end) {
            size_t zero;
            while ((zero = buffer_.find('\0')) != std::string::npos) {
                std::string one = buffer_.substr(0, zero);
                buffer_.erase(0, zero + 1);
                if (one.rfind(mark, 0) == 0) return one;
            }
            pollfd p{read_fd_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char chunk[65536];
            const ssize_t n = read(read_fd_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        return "";
    }

    // The first "KEY":"VALUE" string in a reply (JSON escapes of quotes kept
    // simple: the tests read plain words).
    static std::string field(const std::string& json, const std::string& key) {
        const std::string look = "\"" + key + "\":\"";
        size_t at = json.find(look);
        if (at == std::string::npos) return "";
        at += look.size();
        std::string value;
        for (size_t i = at; i < json.size() && json[i] != '"'; ++i) {
            if (json[i] == '\\' && i + 1 < json.size()) ++i;
            value += json[i];
        }
        return value;
    }

    pid_t pid_ = -1;
    int write_fd_ = -1, read_fd_ = -1;
    int next_id_ = 0;
    std::string session_;
    std::string buffer_;
};

class AdminBase : public ::testing::Test {
protected:
    virtual bool remote() const { return false; }

    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "these tests run commands under other users' ids: they need root";
        QV_REQUIRE_PRIVATE_NAMESPACES("/tmp", "/run", "/var/lib", "/var/spool");
        std::string why;
        ASSERT_TRUE(qvtest::hide_host_usb(&why)) << why;
        work_ = qvtest::make_temp_dir("admin");
        ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
        make_accounts();
        printer_ = std::make_unique<qvemu::TcpPrinter>(stuck_script(), qvemu::TcpOptions{});
        ASSERT_TRUE(printer_->start(&why)) << why;
        start_server();
    }

    void TearDown() override {
        if (server_ && server_->running()) {
            server_->signal(SIGTERM);
            server_->wait();
        }
        if (printer_) printer_->stop();
    }

    static qvemu::Script stuck_script() {
        qvemu::Script script;
        script.states = {"STARTED"};  // a job prints until it is cancelled
        return script;
    }

    // Private copies of the account files with the test users, their
    // password and a PAM service that checks it, bound over the real ones.
    void make_accounts() {
        const std::string etc = work_ + "/etc";
        ASSERT_EQ(qvtest::sh("mkdir -p " + etc + " && cp /etc/passwd /etc/group /etc/shadow " + etc +
                             "/ && cp -r /etc/pam.d " + etc + "/pam.d"),
                  0);
        ProcSpec hash;
        hash.exe = "/usr/bin/openssl";
        hash.argv = {"openssl", "passwd", "-6", "-salt", "qvtestsalt", kPassword};
        ProcResult h = qvtest::run(hash);
        ASSERT_TRUE(h.exited(0)) << h.err;
        const std::string crypted = qvtest::split_lines(h.out).at(0);
        std::string passwd = qvtest::read_file(etc + "/passwd");
        std::string group = qvtest::read_file(etc + "/group");
        std::string shadow;
        for (const auto& line : qvtest::split_lines(qvtest::read_file(etc + "/shadow")))
            if (line.rfind("root:", 0) != 0) shadow += line + "\n";
        shadow += "root:" + crypted + ":19000:0:99999:7:::\n";
        for (const User& u : kUsers) {
            if (u.uid == 0) continue;
            const std::string id = std::to_string(u.uid);
            passwd += std::string(u.name) + ":x:" + id + ":" + id + "::/tmp:/bin/sh\n";
            group += std::string(u.name) + ":x:" + id + ":\n";
            shadow += std::string(u.name) + ":" + crypted + ":19000:0:99999:7:::\n";
        }
        // The administrators' group is a supplementary group only.
        group += std::string(kAdminGroup) + ":x:" + std::to_string(kAdminGid) + ":qvadm\n";
        ASSERT_TRUE(qvtest::write_file(etc + "/passwd", passwd));
        ASSERT_TRUE(qvtest::write_file(etc + "/group", group));
        ASSERT_TRUE(qvtest::write_file(etc + "/shadow", shadow));
        ASSERT_TRUE(qvtest::write_file(etc + "/pam.d/qv-admin-test",
                                       "auth required pam_unix.so nodelay\naccount required pam_unix.so\n"));
        for (const char* f : {"passwd", "group", "shadow", "pam.d"}) {
            const std::string from = etc + "/" + f, to = std::string("/etc/") + f;
            ASSERT_EQ(mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to;
        }
    }

    void start_server() {
        ProcSpec spec = server_spec(kPort, work_, true, 280);
        spec.argv.insert(spec.argv.end(),
                         {"-o", std::string("admin-group=") + kAdminGroup, "-o", "auth-service=qv-admin-test"});
        if (remote()) spec.argv.insert(spec.argv.end(), {"-o", "listen-hostname=*"});
        server_ = std::make_unique<qvtest::Child>();
        ASSERT_TRUE(server_->start(spec));
        // The socket is closed to others from the moment it exists, not
        // only once the server has come round to it.
        struct stat seen;
        const double appear = qvtest::now_s() + 15;
        while (stat("/run/qv-printer-app.sock", &seen) != 0 && qvtest::now_s() < appear && server_->running())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(stat("/run/qv-printer-app.sock", &seen), 0) << server_->err_so_far();
        EXPECT_EQ(seen.st_mode & 0007, 0u) << "others may use it as first seen: " << std::oct << seen.st_mode;
        if (seen.st_mode & 0070) {
            EXPECT_EQ(seen.st_gid, kAdminGid);
        }
        const std::string why = wait_until_serving(*server_, kPort);
        ASSERT_EQ(why, "");
        // The socket is closed to others at the first turn of the loop.
        ProcResult first = cli(kUsers[0], {"printers"});
        ASSERT_TRUE(first.exited(0)) << first.err;
        struct stat st;
        ASSERT_EQ(stat("/run/qv-printer-app.sock", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, kAdminGid);
        add_as_root("office");
    }

    ProcResult cli(const User& user, const std::vector<std::string>& args) {
        return qvtest::run(as_user(user, QV_PRINTER_APP_PATH, args));
    }

    void add_as_root(const std::string& name) {
        ProcResult r = cli(kUsers[0], {"add", "-d", name, "-v", "qvback://127.0.0.1", "-m", "qvback"});
        ASSERT_TRUE(r.exited(0)) << r.err;
    }

    std::vector<std::string> printers() {
        ProcResult r = cli(kUsers[0], {"printers"});
        EXPECT_TRUE(r.exited(0)) << r.err;
        return qvtest::split_lines(r.out);
    }

    bool has_printer(const std::string& name) {
        for (const auto& p : printers())
            if (p == name) return true;
        return false;
    }

    // ipptool over TCP; with a login when `login` names a user.
    ProcResult ipp(const std::string& login, const std::string& path, const std::string& test,
                   const std::vector<std::string>& vars) {
        std::vector<std::string> args = {"-tv"};
        for (const auto& v : vars) args.insert(args.end(), {"-d", v});
        const std::string auth = login.empty() ? "" : login + ":" + kPassword + "@";
        args.push_back("ipp://" + auth + "localhost:" + std::to_string(kPort) + path);
        args.push_back(app_test_file(test));
        return ipptool(args, 60);
    }

    std::string location(const std::string& printer) {
        ProcResult r = ipp("", "/ipp/print/" + printer, "printer-location.test", {});
        return displayed(r.out, "printer-location");
    }

    std::string geo_location(const std::string& printer) {
        ProcResult r = ipp("", "/ipp/print/" + printer, "printer-location.test", {});
        return displayed(r.out, "printer-geo-location");
    }

    // A job of "alice", sent without a login; it stays processing.
    int alice_job() {
        const std::string pdf = shared_pdf();
        ProcResult r = ipp("", "/ipp/print/office", "print-as-user.test",
                           {"requester=alice", "filename=" + pdf, "filetype=application/pdf"});
        EXPECT_TRUE(r.exited(0)) << r.out << r.err;
        const std::string id = displayed(r.out, "job-id");
        return id.empty() ? -1 : std::stoi(id);
    }

    std::string job_state(int job) {
        ProcResult r = ipp("", "/ipp/print/office", "job-state.test", {"job_id=" + std::to_string(job)});
        return displayed(r.out, "job-state");
    }

    bool wait_job_state(int job, const std::string& state) {
        return poll_until(30, [&] { return job_state(job) == state; });
    }

    // Every administrative operation, as `user` over `socket` (else TCP):
    // allowed for administrators, refused with the printer unchanged for
    // the others.
    void try_everything(const User& user, bool socket) {
        const std::string who = std::string(user.name) + (socket ? " over the socket" : " over TCP");
        const bool allowed = user.admin;

        // Create-Printer.
        if (socket) {
            ProcResult r = cli(user, {"add", "-d", "made", "-v", "qvback://127.0.0.1", "-m", "qvback"});
            EXPECT_EQ(r.exited(0), allowed) << who << ": " << r.err;
        } else {
            ProcResult r = ipp(user.name, "/ipp/system", "create-printer.test", {"name=made"});
            EXPECT_EQ(ipp_status(r.out) == "successful-ok", allowed) << who << r.out;
        }
        EXPECT_EQ(has_printer("made"), allowed) << who;

        // Delete-Printer.
        if (!has_printer("made")) add_as_root("made");
        if (socket) {
            ProcResult r = cli(user, {"delete", "-d", "made"});
            EXPECT_EQ(r.exited(0), allowed) << who << ": " << r.err;
        } else {
            ProcResult r = ipp(user.name, "/ipp/print/made", "delete-printer.test", {});
            EXPECT_EQ(ipp_status(r.out) == "successful-ok", allowed) << who << r.out;
        }
        EXPECT_EQ(has_printer("made"), !allowed) << who;
        if (has_printer("made")) {
            ProcResult r = cli(kUsers[0], {"delete", "-d", "made"});
            ASSERT_TRUE(r.exited(0)) << r.err;
        }

        // Set-Printer-Attributes (the command line's own operation on the
        // socket, PAPPL's over TCP).
        const std::string before_location = location("office"), before_geo = geo_location("office");
        const std::string mark = std::string("Room of ") + user.name;
        if (socket) {
            ProcResult r = cli(user, {"modify", "-d", "office", "-o", "printer-location='" + mark + "'"});
            EXPECT_EQ(r.exited(0), allowed) << who << ": " << r.err;
            EXPECT_EQ(location("office"), allowed ? mark : before_location) << who;
        } else {
            const std::string geo = "geo:" + std::to_string(user.uid % 90) + ",7";
            ProcResult r = ipp(user.name, "/ipp/print/office", "set-geo-location.test", {"geo=" + geo});
            EXPECT_EQ(ipp_status(r.out) == "successful-ok", allowed) << who << r.out;
            EXPECT_EQ(geo_location("office"), allowed ? geo : before_geo) << who;
        }

        // Cancelling another user's job.
        const int job = alice_job();
        ASSERT_GT(job, 0);
        if (socket) {
            ProcResult r = cli(user, {"cancel", "-d", "office", "-j", std::to_string(job)});
            EXPECT_EQ(r.exited(0), allowed) << who << ": " << r.err;
        } else {
            ProcResult r = ipp(user.name, "/ipp/print/office", "cancel-as-user.test",
                               {"job_id=" + std::to_string(job), "requester=" + std::string(user.name)});
            EXPECT_EQ(ipp_status(r.out) == "successful-ok", allowed) << who << r.out;
        }
        if (allowed) {
            EXPECT_TRUE(wait_job_state(job, "canceled")) << who;
        } else {
            EXPECT_NE(job_state(job), "canceled") << who;
            // Its owner cancels it, without a login.
            ProcResult own = ipp("", "/ipp/print/office", "cancel-as-user.test",
                                 {"job_id=" + std::to_string(job), "requester=alice"});
            EXPECT_EQ(ipp_status(own.out), "successful-ok") << own.out;
            EXPECT_TRUE(wait_job_state(job, "canceled")) << who;
        }
    }

    // A one-page PDF every test user can read.
    static std::string shared_pdf() {
        const std::string pdf = "/tmp/qv-admin-one.pdf";
        if (!qvtest::file_exists(pdf)) {
            EXPECT_TRUE(qvtest::make_pdf(pdf, 1));
            EXPECT_EQ(chmod(pdf.c_str(), 0644), 0);
        }
        return pdf;
    }

    // A copy of one of the test's IPP request files that the test users can
    // read: the source tree may sit in a directory only root may enter (the
    // package test builds in a private 0700 directory). /tmp is this test's
    // own.
    static std::string user_readable(const std::string& name) {
        const std::string copy = "/tmp/qv-admin-" + name;
        if (!qvtest::file_exists(copy)) {
            EXPECT_TRUE(qvtest::write_file(copy, qvtest::read_file(std::string(QV_APP_TEST_DIR) + "/" + name)));
            EXPECT_EQ(chmod(copy.c_str(), 0644), 0);
        }
        return copy;
    }

    std::string work_;
    std::unique_ptr<qvemu::TcpPrinter> printer_;
    std::unique_ptr<qvtest::Child> server_;
};

class Admin : public AdminBase, public ::testing::WithParamInterface<bool> {
protected:
    bool remote() const override { return GetParam(); }
};

TEST_P(Admin, OverTheDomainSocket) {
    for (const User& user : kUsers) try_everything(user, true);
}

TEST_P(Admin, OverTcpFromLocalhost) {
    for (const User& user : kUsers) try_everything(user, false);
    // Without a login, nobody administers over TCP, not even from localhost.
    ProcResult r = ipp("", "/ipp/system", "create-printer.test", {"name=made"});
    EXPECT_EQ(ipp_status(r.out), "client-error-not-authenticated") << r.out;
    EXPECT_FALSE(has_printer("made"));
}

TEST_P(Admin, AnOrdinaryUserPrintsWithoutALogin) {
    const std::string pdf = shared_pdf();
    // Over TCP, as any local user would with lp or ipptool.
    ProcSpec spec = as_user(kUsers[2], "/usr/bin/ipptool",
                            {"-tv", "-d", "requester=qvusr", "-f", pdf,
                             "ipp://localhost:" + std::to_string(kPort) + "/ipp/print/office",
                             user_readable("print-as-user.test")});
    ProcResult r = qvtest::run(spec);
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    const int job = std::stoi(displayed(r.out, "job-id"));
    const double end = qvtest::now_s() + 30;
    while (printer_->core().requests().empty() && qvtest::now_s() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(printer_->core().requests().empty()) << "the job reached the printer";
    // Its own jobs: listed, and cancelled by their owner.
    ProcSpec cancel = as_user(kUsers[2], "/usr/bin/ipptool",
                              {"-tv", "-d", "requester=qvusr", "-d", "job_id=" + std::to_string(job),
                               "ipp://localhost:" + std::to_string(kPort) + "/ipp/print/office",
                               user_readable("cancel-as-user.test")});
    ProcResult c = qvtest::run(cancel);
    EXPECT_EQ(ipp_status(c.out), "successful-ok") << c.out;
    EXPECT_TRUE(wait_job_state(job, "canceled"));
    // The command line on the socket tells it where to print instead.
    ProcResult cli_submit = cli(kUsers[2], {"submit", "-d", "office", pdf});
    EXPECT_FALSE(cli_submit.exited(0));
    EXPECT_NE(cli_submit.err.find("print through IPP"), std::string::npos) << cli_submit.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, Admin, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ListenEverywhere" : "Default";
                         });

}  // namespace

namespace {

// The web page's "Add Printer" with "Network Printer": an address and the
// brand's driver give a printer that prints. An administrator's login is
// asked for; an ordinary user's is refused.
class Web : public AdminBase {};

TEST_F(Web, NetworkPrinterByAddressPrints) {
    const std::string profile = qvtest::make_temp_dir("chromium-profile");
    std::string why;
    {
        Browser refused;
        ASSERT_TRUE(refused.start(profile + "/u", &why)) << why;
        ASSERT_TRUE(refused.login("qvusr", kPassword));
        ASSERT_TRUE(refused.open("http://localhost:" + std::to_string(kPort) + "/addprinter"));
        EXPECT_EQ(refused.eval("String(document.forms.length)"), "0");
    }
    Browser browser;
    ASSERT_TRUE(browser.start(profile + "/a", &why)) << why;
    ASSERT_TRUE(browser.login("qvadm", kPassword));
    ASSERT_TRUE(browser.open("http://localhost:" + std::to_string(kPort) + "/addprinter"));
    ASSERT_EQ(browser.eval("String(!!document.forms['form'])"), "true") << browser.eval("document.body.innerText");
    const std::string fill =
        "(function(){var f=document.forms['form'];"
        "f['printer_name'].value='web';"
        "f['device_uri'].value='socket';f['device_uri'].onchange();"
        "f['hostname'].value='127.0.0.1';"
        "f['driver_name'].value='qvback';"
        "return f['hostname'].disabled?'disabled':'ok';})()";
    ASSERT_EQ(browser.eval(fill), "ok");
    browser.eval("document.forms['form'].submit()");
    const double end = qvtest::now_s() + 20;
    while (!has_printer("web") && qvtest::now_s() < end) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(has_printer("web")) << browser.eval("document.body.innerText");

    // Its defaults page names the driver's own options in words.
    ASSERT_TRUE(browser.open("http://localhost:" + std::to_string(kPort) + "/web/printing"));
    const std::string page = browser.eval("document.body.innerText");
    EXPECT_NE(page.find("Pages per sheet"), std::string::npos) << page;
    EXPECT_NE(page.find("Left to right, top to bottom"), std::string::npos) << page;
    EXPECT_EQ(page.find("number-up"), std::string::npos) << page;
    EXPECT_EQ(page.find("Toright"), std::string::npos) << page;

    // A job to it reaches the fake printer on the printers' own port.
    const size_t before = printer_->core().requests().size();
    ProcSpec spec;
    spec.exe = "/usr/bin/ipptool";
    spec.argv = {"ipptool", "-tv", "-f", shared_pdf(), "ipp://localhost:" + std::to_string(kPort) + "/ipp/print/web",
                 std::string(QV_APP_TEST_DIR) + "/print-job.test"};
    ProcResult r = qvtest::run(spec);
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    const double sent = qvtest::now_s() + 30;
    bool printed = false;
    while (!printed && qvtest::now_s() < sent) {
        for (const auto& request : printer_->core().requests())
            printed |= request.code == qvemu::kCodePrint;
        if (!printed) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(printed) << before;
    // The fake printer never finishes it: cancelled, so the server stops
    // at once.
    const std::string job = [&] {
        for (const auto& line : qvtest::split_lines(r.out))
            if (line.find("job-id (integer) = ") != std::string::npos) return line.substr(line.rfind(' ') + 1);
        return std::string();
    }();
    ProcResult cancel = ipp("", "/ipp/print/web", "cancel-as-user.test", {"job_id=" + job, "requester=root"});
    EXPECT_EQ(ipp_status(cancel.out), "successful-ok") << cancel.out;
}

}  // namespace
