/*
 * Shared helpers for the printer application's tests: they run the application and ipptool as
 * child processes, read values out of ipptool's -tv output and out of JSON tickets, and wait with
 * bounded polls. AppServerTest's SetUp makes a private work directory, start_printer brings up the
 * fake TCP printer, and start_server launches the server with its spool, state and log under that
 * directory and waits until both the TCP port and the domain socket accept. add_printer, submit
 * and the job helpers then talk to that server, and TearDown stops the server with SIGTERM, then
 * the printer, and checks that the spool is empty.
 */
#include "app_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "fixtures.h"
#include "namespaces.h"
#include "output.h"
#include "printer_fixture.h"

namespace qvapptest {

using qvtest::ProcResult;
using qvtest::ProcSpec;

const char* const kAppSocket = "/run/qv-printer-app.sock";

// A probe only: the connection is closed at once, and a path longer than sun_path is cut short by
// snprintf rather than overflowing it.
bool socket_accepts(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path, sizeof to.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return ok;
}

// Tries only the loopback address, so a server listening elsewhere only counts as not accepting.
bool tcp_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return ok;
}

// Under the sanitizers: what PAPPL and libcups keep until exit is not the
// program's leak, and the report of what was suppressed stays off the
// server's standard error, which a test reads as the server's log.
void leak_rules(ProcSpec& spec) {
    spec.env["LSAN_OPTIONS"] =
        std::string("suppressions=") + QV_APP_TEST_DIR + "/lsan-app.supp:print_suppressions=0";
}

std::string app_test_file(const std::string& name) { return std::string(QV_APP_TEST_DIR) + "/" + name; }

ProcResult app(const std::vector<std::string>& args, double timeout_s) {
    ProcSpec spec;
    spec.exe = QV_PRINTER_APP_PATH;
    leak_rules(spec);
    spec.argv = {"qv-printer-app"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout_s = timeout_s;
    return qvtest::run(spec);
}

ProcResult ipptool(const std::vector<std::string>& args, double timeout_s) {
    ProcSpec spec;
    spec.exe = "/usr/bin/ipptool";
    spec.argv = {"ipptool"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout_s = timeout_s;
    return qvtest::run(spec);
}

// Finds lines of the form "    job-id (integer) = 7", giving "7". Only text made of spaces may
// precede the name, so a name that appears inside another line's value does not match. The last
// matching line wins, and "" means none matched.
std::string displayed(const std::string& out, const std::string& name) {
    std::string value;
    for (const auto& line : qvtest::split_lines(out)) {
        size_t at = line.find(name + " (");
        if (at == std::string::npos || line.compare(0, at, std::string(at, ' ')) != 0) continue;
        size_t eq = line.find(" = ", at);
        if (eq != std::string::npos) value = line.substr(eq + 3);
    }
    return value;
}

// Takes either a quoted string value ("paper":"a4" gives "a4") or a bare run of digits and
// lowercase letters ("copies":2 gives "2"); only the first occurrence of the key counts, and ""
// means the key was not found.
std::string ticket_field(const std::string& json, const std::string& key) {
    std::smatch m;
    std::regex re("\"" + key + "\":(\"([^\"]*)\"|([0-9a-z]+))");
    if (!std::regex_search(json, m, re)) return "";
    return m[2].matched ? m[2].str() : m[3].str();
}

// done is called at least once even with a zero timeout, then again every 200 ms until the
// deadline passes.
bool poll_until(double timeout_s, const std::function<bool()>& done) {
    const double end = qvtest::now_s() + timeout_s;
    do {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (qvtest::now_s() < end);
    return false;
}

// With logged set, a debug-level log goes to work/log, which AppServerTest::log reads back.
ProcSpec server_spec(int port, const std::string& work, bool logged, double timeout_s) {
    ProcSpec spec;
    spec.exe = QV_PRINTER_APP_PATH;
    spec.argv = {"qv-printer-app",      "server",
                 "-o",                  "server-port=" + std::to_string(port),
                 "-o",                  "spool-directory=" + work + "/spool",
                 "-o",                  "state-file=" + work + "/state"};
    if (logged) spec.argv.insert(spec.argv.end(), {"-o", "log-file=" + work + "/log", "-o", "log-level=debug"});
    spec.timeout_s = timeout_s;
    leak_rules(spec);
    return spec;
}

std::string wait_until_serving(qvtest::Child& server, int port) {
    // The domain socket is made after the TCP listener, once the state is
    // loaded; the sub-commands talk to the server there.
    const double end = qvtest::now_s() + 15;
    // Stops waiting early if the server exits; the probes below are repeated so the message names
    // which listener is missing, the TCP port first.
    while ((!tcp_accepts(port) || !socket_accepts(kAppSocket)) && qvtest::now_s() < end && server.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!tcp_accepts(port)) return "server did not start: " + server.err_so_far();
    if (!socket_accepts(kAppSocket)) return "no domain socket: " + server.err_so_far();
    return "";
}

void AppServerTest::SetUp() {
    // /var/lib and /var/spool: a command that finds no server starts one
    // with the default (root's) state and spool directories.
    QV_REQUIRE_PRIVATE_NAMESPACES("/tmp", "/run", "/var/lib", "/var/spool");
    std::string why;
    ASSERT_TRUE(qvtest::hide_host_usb(&why)) << why;
    work_ = qvtest::make_temp_dir(work_name_);
}

void AppServerTest::TearDown() {
    stop_server();
    if (printer_) printer_->stop();
    // Nothing a job left may stay in the spool directory.
    if (!work_.empty() && server_started_) {
        ProcSpec find;
        find.exe = "/usr/bin/find";
        find.argv = {"find", work_ + "/spool", "-mindepth", "1"};
        EXPECT_EQ(qvtest::run(find).out, "") << "left in the spool directory";
    }
}

void AppServerTest::start_printer(qvemu::Script script) {
    if (printer_) printer_->stop();
    // Documents are kept whatever the caller's script says.
    script.keep_documents = true;
    printer_ = std::make_unique<qvemu::TcpPrinter>(script, qvemu::TcpOptions{});
    std::string why;
    ASSERT_TRUE(printer_->start(&why)) << why;
}

void AppServerTest::start_server(bool logged) {
    ProcSpec spec = server_spec(port_, work_, logged, server_timeout_s_);
    spec.argv.insert(spec.argv.end(), {"-o", "retry-interval=1"});
    server_ = std::make_unique<qvtest::Child>();
    ASSERT_TRUE(server_->start(spec));
    server_started_ = true;
    const std::string why = wait_until_serving(*server_, port_);
    ASSERT_EQ(why, "");
}

void AppServerTest::add_printer(const std::string& uri, const std::string& driver) {
    ProcResult r = app({"add", "-d", "qv", "-v", uri, "-m", driver});
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
}

// Returns the seconds from SIGTERM to exit, so tests can tell whether the server stopped promptly;
// returns 0 when no server is running, and the server is expected to exit with status 0.
double AppServerTest::stop_server() {
    if (!server_ || !server_->running()) return 0;
    const double asked = qvtest::now_s();
    server_->signal(SIGTERM);
    ProcResult s = server_->wait();
    EXPECT_TRUE(s.exited(0)) << "server: " << s.err;
    return qvtest::now_s() - asked;
}

std::vector<qvemu::Request> AppServerTest::requests_with(uint16_t code) const {
    // With no fake printer started, the result is empty instead of an error.
    return printer_ ? qvtest::requests_with(printer_->core(), code) : std::vector<qvemu::Request>{};
}

std::string AppServerTest::log() const { return qvtest::read_file(work_ + "/log"); }

std::string AppServerTest::printer_uri() const {
    return "ipp://localhost:" + std::to_string(port_) + "/ipp/print/qv";
}

std::string AppServerTest::printer_state_reasons() {
    ProcResult r = ipptool({"-tv", printer_uri(), app_test_file("printer-state.test")});
    return displayed(r.out, "printer-state-reasons");
}

// An empty test_file means print-job.test; the result is -1 when the output shows no job-id.
int AppServerTest::submit(const std::string& file, const std::string& test_file) {
    ProcResult r = ipptool(
        {"-tv", "-f", file, printer_uri(), test_file.empty() ? app_test_file("print-job.test") : test_file});
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    std::string id = displayed(r.out, "job-id");
    return id.empty() ? -1 : std::stoi(id);
}

std::string AppServerTest::job_attributes(int job_id) {
    return ipptool({"-tv", "-d", "job_id=" + std::to_string(job_id), printer_uri(), job_state_test()}).out;
}

// *last keeps the latest attributes even on a timeout, so a failing test can print what it last
// saw.
bool AppServerTest::wait_job(int job_id, double timeout_s, std::string* last,
                             const std::function<bool(const std::string&)>& done) {
    return poll_until(timeout_s, [&] {
        *last = job_attributes(job_id);
        return done(*last);
    });
}

bool AppServerTest::wait_job_state(int job_id, const std::string& state, double timeout_s, std::string* last) {
    return wait_job(job_id, timeout_s, last, [&](const std::string& out) { return displayed(out, "job-state") == state; });
}

}  // namespace qvapptest
