// What the printer application's test programs share: running its command
// line and ipptool, reading what ipptool displays, knowing when the server
// takes connections, and a fixture with the real server on a private port
// and the fake printer on real TCP behind it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "printer_core.h"
#include "process.h"
#include "tcp_printer.h"

namespace qvapptest {

// Where the server listens for its own command line.
extern const char* const kAppSocket;

// Whether the domain socket at `path` takes connections.
bool socket_accepts(const std::string& path);
// Whether something on localhost's `port` takes TCP connections.
bool tcp_accepts(int port);

// What the program keeps until it ends inside PAPPL and libcups is not
// counted as a leak of its own (matters only in sanitizer builds).
void leak_rules(qvtest::ProcSpec& spec);

// One of this directory's ipptool files.
std::string app_test_file(const std::string& name);

// The program's command line, as root.
qvtest::ProcResult app(const std::vector<std::string>& args, double timeout_s = 60);
qvtest::ProcResult ipptool(const std::vector<std::string>& args, double timeout_s = 120);

// The last "NAME (type) = VALUE" line of ipptool's -tv / DISPLAY output.
std::string displayed(const std::string& out, const std::string& name);
// The value of a JSON string or number field in a ticket ("" when absent).
std::string ticket_field(const std::string& json, const std::string& key);

// Polls `done` every 200 ms until it holds or `timeout_s` have passed; it
// is asked at least once.
bool poll_until(double timeout_s, const std::function<bool()>& done);

// The server on `port` keeping its spool directory and state under `work`;
// with `logged`, it logs everything to work/log.
qvtest::ProcSpec server_spec(int port, const std::string& work, bool logged, double timeout_s);

// Waits (at most 15 s, less if the server ends) until the server takes
// connections on TCP `port` and on its domain socket; "" when it does, else
// why not with what it said.
std::string wait_until_serving(qvtest::Child& server, int port);

// The server started with `server` and a printer "qv" pointing at the fake
// printer; on a port of the test's own, in private namespaces. Nothing may
// stay in the spool directory once a test is over.
class AppServerTest : public ::testing::Test {
protected:
    AppServerTest(int port, double server_timeout_s, std::string work_name)
        : port_(port), server_timeout_s_(server_timeout_s), work_name_(std::move(work_name)) {}

    void SetUp() override;
    void TearDown() override;

    // Replaces the fake printer; it keeps the documents it is sent.
    void start_printer(qvemu::Script script);
    // With `logged`, the server logs everything to a file; without, it
    // logs as a service does by default (standard error, level info).
    void start_server(bool logged = true);
    void add_printer(const std::string& uri = "qvback://127.0.0.1", const std::string& driver = "qvback");
    // SIGTERM, the way a service manager stops it; the seconds it took.
    double stop_server();

    std::vector<qvemu::Request> requests_with(uint16_t code) const;
    std::string log() const;
    std::string printer_uri() const;
    std::string printer_state_reasons();
    // The job id (-1 when none) of `file` sent with `test_file`, by default
    // this directory's Print-Job.
    int submit(const std::string& file, const std::string& test_file = "");

    // The ipptool file that displays a job's state, given job_id.
    virtual std::string job_state_test() const { return app_test_file("job-state.test"); }
    std::string job_attributes(int job_id);
    // Polls until `done` holds for the job's attributes (bounded).
    bool wait_job(int job_id, double timeout_s, std::string* last, const std::function<bool(const std::string&)>& done);
    bool wait_job_state(int job_id, const std::string& state, double timeout_s, std::string* last);

    const int port_;
    const double server_timeout_s_;
    const std::string work_name_;
    std::string work_;
    std::unique_ptr<qvemu::TcpPrinter> printer_;
    std::unique_ptr<qvtest::Child> server_;
    bool server_started_ = false;
};

}  // namespace qvapptest
