// The driver under the real CUPS scheduler. Each test installs the build with
// DESTDIR into its own directory (or, with QV_TEST_INSTALLED=1, takes the
// driver installed on this system, e.g. by its package, from the configured
// directories), starts a private cupsd on 127.0.0.1 inside
// the test's private network and mount namespaces (so the backend's listing
// broadcasts and its /tmp/qvback stay private), and joins that namespace by a
// veth pair to a namespace holding the fake printer. Everything is driven
// through the scheduler's own tools: lpinfo, lpadmin, lpoptions, lp, cancel,
// lpstat and ipptool.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "namespaces.h"
#include "output.h"
#include "process.h"

namespace {

using qvtest::sh;

const int kPort = 8631;
const std::string kServer = "127.0.0.1:" + std::to_string(kPort);
const std::string kPrinterIp = "198.18.1.2";
const char* const kStockDaemons = "/usr/lib/cups/daemon";
const char* const kStockFilters = "/usr/lib/cups/filter";
const char* const kQvReply = "Quorvanta.QV-M100 Series.aa:bb:cc:dd:ee:01";
const char* const kJnReply = "JN.JN P2 Laser.aa:bb:cc:dd:ee:02";

// Install paths as configured (cups-config gives absolute ones; a relative
// fallback lies under the /usr prefix the tests install with).
std::string installed(const std::string& dir) { return dir.rfind('/', 0) == 0 ? dir : "/usr/" + dir; }

// Test the driver installed on this system instead of the build tree.
bool use_installed_driver() {
    const char* v = getenv("QV_TEST_INSTALLED");
    return v && std::string(v) == "1";
}

// cups-driverd lists the PPDs below /usr/share/ppd by itself, named
// "lsb/usr/" + their path below it; the tests link any other PPD directory
// into the private model directory, where the PPDs are named by its last
// component.
const std::string kLsbPpds = "/usr/share/ppd/";
bool listed_by_driverd(const std::string& dir) { return dir.rfind(kLsbPpds, 0) == 0; }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string mode_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

qvtest::ProcResult shell(const std::string& command, double timeout_s = 60) {
    qvtest::ProcSpec spec;
    spec.exe = "/bin/sh";
    spec.argv = {"sh", "-c", command};
    spec.timeout_s = timeout_s;
    return qvtest::run(spec);
}

// A namespace of its own for the fake printer, held by the discovery
// responder and joined to ours by the veth pair qvb1 (198.18.1.1) / qvp1
// (198.18.1.2). The TCP printer is started into it per test. The pair and
// the namespace go when the object goes.
class PrinterNet {
public:
    ~PrinterNet() {
        stop_printer();
        sh("ip link del qvb1 2>/dev/null");
    }

    bool start(const std::vector<std::string>& replies, std::string* why) {
        qvtest::ProcSpec spec;
        spec.exe = "/usr/bin/setpriv";
        spec.argv = {"setpriv", "--pdeathsig", "KILL", "unshare", "--net", "--", QVDISCOVERY_EMU_PATH};
        for (const auto& r : replies) spec.argv.insert(spec.argv.end(), {"--reply", r});
        spec.timeout_s = 600;
        if (!holder_.start(spec) || !holder_.wait_for_err("listening on", 10)) {
            *why = "discovery responder did not start: " + holder_.err_so_far();
            return false;
        }
        const std::string pid = std::to_string(holder_.pid());
        if (sh("ip link add qvb1 type veth peer name qvp1 netns " + pid) != 0 ||
            sh("ip addr add 198.18.1.1/24 brd + dev qvb1 && ip link set qvb1 up") != 0 ||
            sh("nsenter -t " + pid + " -n sh -c 'ip addr add " + kPrinterIp +
               "/24 brd + dev qvp1 && ip link set qvp1 up'") != 0) {
            *why = "wiring the printer's network failed";
            return false;
        }
        for (int i = 0; i < 250; ++i) {
            if (sh("ip -o link show qvb1 | grep -q LOWER_UP") == 0) return true;
            sleep_ms(20);
        }
        *why = "qvb1 has no carrier";
        return false;
    }

    // The TCP printer on 198.18.1.2:16002, keeping what it receives in dir.
    bool start_printer(const std::vector<std::string>& args, const std::string& dir, std::string* why) {
        log_ = dir + "/printer.log";
        docs_ = dir + "/received";
        mkdir(docs_.c_str(), 0755);
        qvtest::ProcSpec spec;
        spec.exe = "/usr/bin/setpriv";
        spec.argv = {"setpriv", "--pdeathsig", "KILL", "nsenter", "-t", std::to_string(holder_.pid()), "-n", "--",
                     QVEMU_PATH, "--address", kPrinterIp, "--log", log_, "--save-documents", docs_};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.timeout_s = 600;
        printer_ = std::make_unique<qvtest::Child>();
        if (!printer_->start(spec)) {
            *why = "cannot start the fake printer";
            return false;
        }
        for (int i = 0; i < 250; ++i) {
            if (log().find("listening") != std::string::npos) return true;
            if (!printer_->running()) break;
            sleep_ms(20);
        }
        *why = "fake printer did not start: " + printer_->err_so_far();
        return false;
    }

    void stop_printer() {
        if (!printer_) return;
        printer_->signal(SIGTERM);
        printer_->wait();
        printer_.reset();
    }

    std::string log() const { return qvtest::read_file(log_); }
    std::string document(int k) const { return docs_ + "/document-" + std::to_string(k); }
    std::vector<std::string> requests(int code) const {
        return qvtest::lines_with(log(), "request code=" + std::to_string(code) + " ");
    }
    // The printer writes its log every 50 ms: waits until `count` requests
    // of `code` are logged (or the time is up) and returns them.
    std::vector<std::string> wait_requests(int code, size_t count, double timeout_s) const {
        const double end = qvtest::now_s() + timeout_s;
        while (requests(code).size() < count && qvtest::now_s() < end) sleep_ms(20);
        return requests(code);
    }
    std::string probe_log() const { return holder_.err_so_far(); }
    std::vector<std::string> probes() const { return qvtest::lines_with(probe_log(), "probe from"); }

private:
    qvtest::Child holder_;
    std::unique_ptr<qvtest::Child> printer_;
    std::string log_, docs_;
};

using Attributes = std::map<std::string, std::string>;

// A private cupsd with the build installed as its drivers.
class Scheduler {
public:
    ~Scheduler() {
        if (!cupsd_.running()) return;
        cupsd_.signal(SIGTERM);
        const double end = qvtest::now_s() + 10;
        while (cupsd_.running() && qvtest::now_s() < end) sleep_ms(20);
        // A cupsd that did not stop is killed by the Child.
    }

    const std::string& root() const { return root_; }
    const std::string& destdir() const { return destdir_; }
    std::string dest(const std::string& path) const { return destdir_ + path; }
    std::string ppd_dir() const { return dest(installed(QV_INSTALLED_PPD_DIR)); }
    std::string ppd_dir_name() const { return ppd_dir().substr(ppd_dir().rfind('/') + 1); }
    // What `lpinfo -m` puts before the PPDs' file names.
    std::string driver_prefix() const {
        const std::string dir = ppd_dir();
        if (listed_by_driverd(dir)) return "lsb/usr/" + dir.substr(kLsbPpds.size()) + "/";
        return ppd_dir_name() + "/";
    }
    std::string error_log() const { return qvtest::read_file(root_ + "/log/error_log"); }
    std::string page_log() const { return qvtest::read_file(root_ + "/log/page_log"); }

    bool install(std::string* why) {
        root_ = qvtest::make_temp_dir("cups");
        if (use_installed_driver()) return true;
        destdir_ = root_ + "/destdir";
        auto r = shell("DESTDIR='" + destdir_ + "' '" QV_CMAKE_COMMAND "' --install '" QV_BINARY_DIR
                       "' --prefix /usr");
        if (!r.exited(0)) {
            *why = "cmake --install failed: " + r.out + r.err;
            return false;
        }
        return true;
    }

    bool start(std::string* why) {
        // A ServerBin of its own: links to our installed backend (both
        // names) and filter and to the stock helper daemons, so that the
        // scheduler lists and runs nothing else. It checks the permissions
        // of what the links point to.
        const std::string installed_bin = dest(installed(QV_INSTALLED_SERVERBIN));
        const std::string serverbin = root_ + "/serverbin";
        const std::vector<std::pair<std::string, std::string>> links = {
            {"backend/qvback", installed_bin + "/backend/qvback"},
            {"backend/jnback", installed_bin + "/backend/jnback"},
            {"filter/pstoqvp", installed_bin + "/filter/pstoqvp"},
            {"daemon/cups-exec", std::string(kStockDaemons) + "/cups-exec"},
            {"daemon/cups-deviced", std::string(kStockDaemons) + "/cups-deviced"},
            {"daemon/cups-driverd", std::string(kStockDaemons) + "/cups-driverd"}};
        for (const char* dir : {"", "/backend", "/filter", "/daemon"}) mkdir((serverbin + dir).c_str(), 0755);
        for (const auto& [link, target] : links) {
            if (symlink(target.c_str(), (serverbin + "/" + link).c_str()) != 0) {
                *why = "linking " + link + ": " + strerror(errno);
                return false;
            }
        }
        // The system's filters beside ours, as on an installed system: the
        // converters that bring other documents to PDF.
        if (shell("for f in " + std::string(kStockFilters) + "/*; do [ -e '" + serverbin +
                  "/filter/'\"${f##*/}\" ] || ln -s \"$f\" '" + serverbin + "/filter/'; done")
                .exit_code != 0) {
            *why = "linking the system's filters failed";
            return false;
        }
        // The driver listing reads <DataDir>/model: the stock data with our
        // installed PPD directory as the only model directory, unless it is
        // one that cups-driverd lists by itself.
        const std::string data = root_ + "/data";
        const std::string model_link = listed_by_driverd(ppd_dir())
                                           ? std::string("true")
                                           : "ln -s '" + ppd_dir() + "' '" + data + "/model/" + ppd_dir_name() + "'";
        if (shell("mkdir -p '" + data + "/model' && for f in \"$(cups-config --datadir)\"/*; do "
                  "[ \"${f##*/}\" = model ] || ln -s \"$f\" '" + data + "/'; done && " + model_link)
                .exit_code != 0) {
            *why = "making the data directory failed";
            return false;
        }
        for (const char* dir : {"etc", "spool", "spool/tmp", "cache", "state", "log"})
            mkdir((root_ + "/" + dir).c_str(), 0755);
        const std::string files_conf = root_ + "/etc/cups-files.conf", conf = root_ + "/etc/cupsd.conf";
        // Every file the scheduler reads or writes lies under root_ (the
        // printcap and the TLS keys would otherwise go to the system's).
        const std::vector<std::pair<const char*, std::string>> files = {
            {"ServerRoot", root_ + "/etc"},        {"ServerBin", serverbin},
            {"DataDir", data},                     {"RequestRoot", root_ + "/spool"},
            {"TempDir", root_ + "/spool/tmp"},     {"CacheDir", root_ + "/cache"},
            {"StateDir", root_ + "/state"},        {"ErrorLog", root_ + "/log/error_log"},
            {"AccessLog", root_ + "/log/access_log"}, {"PageLog", root_ + "/log/page_log"},
            {"Printcap", root_ + "/printcap"},     {"ServerKeychain", root_ + "/etc/ssl"},
            {"User", "lp"},                        {"Group", "lp"},
            {"SystemGroup", "root"},               {"FileDevice", "No"}};
        std::string files_text;
        for (const auto& [directive, value] : files) files_text += std::string(directive) + " " + value + "\n";
        qvtest::write_file(files_conf, files_text);
        // Open to anyone: the instance is reachable only from this namespace.
        // The page log in CUPS's standard form (Debian leaves it off); a job
        // retried under the retry-job policy waits 2 s instead of 30.
        qvtest::write_file(conf, "LogLevel debug\nListen " + kServer +
                                     "\nBrowsing No\nWebInterface No\nJobRetryInterval 2\n"
                                     "PageLogFormat %p %u %j %T %P %C %{job-billing} "
                                     "%{job-originating-host-name} %{job-name} %{media} %{sides}\n"
                                     "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n");
        qvtest::ProcSpec spec;
        spec.exe = "/usr/bin/setpriv";
        spec.argv = {"setpriv", "--pdeathsig", "TERM", "/usr/sbin/cupsd", "-f", "-c", conf, "-s", files_conf};
        spec.timeout_s = 600;
        if (!cupsd_.start(spec)) {
            *why = "cannot start cupsd";
            return false;
        }
        for (int i = 0; i < 200; ++i) {
            // lpstat -r exits 0 either way; only its text tells.
            if (client({"lpstat", "-r"}).out.find("scheduler is running") != std::string::npos) return true;
            if (!cupsd_.running()) break;
            sleep_ms(50);
        }
        *why = "cupsd did not come up: " + cupsd_.err_so_far() + error_log();
        return false;
    }

    // A client program talking to this instance only.
    qvtest::ProcResult client(const std::vector<std::string>& argv, double timeout_s = 60) const {
        qvtest::ProcSpec spec;
        spec.exe = "/usr/bin/env";
        spec.argv = {"env"};
        spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
        spec.env = {{"CUPS_SERVER", kServer}, {"LC_ALL", "C.UTF-8"}};
        spec.timeout_s = timeout_s;
        return qvtest::run(spec);
    }

    // Attributes of a printer or job as ipptool shows them (1setOf values
    // joined by commas).
    Attributes attributes(const std::string& uri, const std::string& operation) const {
        const std::string test = root_ + "/" + operation + ".test";
        qvtest::write_file(test, "{\nOPERATION " + operation +
                                     "\nGROUP operation-attributes-tag\n"
                                     "ATTR charset attributes-charset utf-8\n"
                                     "ATTR naturalLanguage attributes-natural-language en\n"
                                     "ATTR uri " + (operation == "Get-Job-Attributes" ? "job-uri" : "printer-uri") +
                                     " $uri\nATTR name requesting-user-name root\nSTATUS successful-ok\n}\n");
        auto r = client({"ipptool", "-tv", uri, test}, 20);
        Attributes attrs;
        static const std::regex line(R"(^\s+([a-z0-9-]+) \(([^)]*)\) = (.*)$)");
        for (const auto& l : qvtest::split_lines(r.out)) {
            std::smatch m;
            if (std::regex_match(l, m, line)) attrs[m[1]] = m[3];
        }
        return attrs;
    }
    Attributes job(int id) const {
        return attributes("ipp://" + kServer + "/jobs/" + std::to_string(id), "Get-Job-Attributes");
    }
    Attributes printer(const std::string& queue) const {
        return attributes("ipp://" + kServer + "/printers/" + queue, "Get-Printer-Attributes");
    }

    // Polls until the job is in one of `states`; the last attributes seen.
    Attributes wait_job(int id, const std::set<std::string>& states, double timeout_s) const {
        const double end = qvtest::now_s() + timeout_s;
        Attributes attrs;
        do {
            attrs = job(id);
            if (states.count(attrs["job-state"])) break;
            sleep_ms(100);
        } while (qvtest::now_s() < end);
        return attrs;
    }

    // lp with options; the job id, or -1.
    int print(const std::string& queue, const std::vector<std::string>& options, const std::string& file,
              std::string* out) const {
        std::vector<std::string> argv = {"lp", "-d", queue};
        for (const auto& o : options) argv.insert(argv.end(), {"-o", o});
        argv.push_back(file);
        auto r = client(argv);
        *out = r.out + r.err;
        std::smatch m;
        static const std::regex id("request id is [^ ]+-([0-9]+) ");
        return std::regex_search(r.out, m, id) ? std::stoi(m[1]) : -1;
    }

private:
    std::string root_, destdir_;
    qvtest::Child cupsd_;
};

// What each test gets: namespaces, the printer's network, the scheduler.
class CupsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "these tests need root: cupsd runs the backend as root and the filter "
                                    "as lp, and the tests make network namespaces and veth pairs";
        QV_REQUIRE_PRIVATE_NAMESPACES("/tmp");
        std::string why;
        ASSERT_TRUE(qvtest::hide_host_usb(&why)) << why;
        ASSERT_TRUE(net_.start({kQvReply, kJnReply}, &why)) << why;
        ASSERT_TRUE(cups_.install(&why)) << why;
        ASSERT_TRUE(cups_.start(&why)) << why;
        doc_ = cups_.root() + "/five-pages.pdf";
        ASSERT_TRUE(qvtest::make_pdf(doc_, 5));
    }

    void start_printer(const std::vector<std::string>& args) {
        std::string why;
        ASSERT_TRUE(net_.start_printer(args, cups_.root(), &why)) << why;
    }

    // A queue made with lpadmin; ppd is "-P <file>" or "-m <driver name>".
    // Queues are added as the README adds them, with the retry-job error
    // policy; a later "-o printer-error-policy=..." in `extra` replaces it.
    void add_queue(const std::string& queue, const std::string& uri, const std::vector<std::string>& ppd,
                   const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {"lpadmin", "-p", queue, "-E", "-v", uri, "-o",
                                         "printer-error-policy=retry-job"};
        argv.insert(argv.end(), ppd.begin(), ppd.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = cups_.client(argv);
        ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    }

    std::vector<std::string> qv_ppd() const { return {"-P", cups_.ppd_dir() + "/qvback.ppd"}; }

    std::string diagnostics() const { return "\n--- printer log\n" + net_.log() + "--- error_log\n" + cups_.error_log(); }

    PrinterNet net_;  // declared first: the scheduler stops before the printer goes
    Scheduler cups_;
    std::string doc_;
};

// --- installation -------------------------------------------------------------

TEST_F(CupsTest, InstallPutsDriverWhereTheSchedulerLooks) {
    const std::string backend = cups_.dest(installed(QV_INSTALLED_SERVERBIN)) + "/backend/";
    const std::string filter = cups_.dest(installed(QV_INSTALLED_SERVERBIN)) + "/filter/";
    const std::string ppds = cups_.ppd_dir() + "/";
    const std::string man = cups_.dest(installed(QV_INSTALLED_MANDIR)) + "/man8/";
    // Root-run backend: no execute or write bit for others.
    EXPECT_TRUE(mode_of(backend + "qvback") == "0744" || mode_of(backend + "qvback") == "0700")
        << mode_of(backend + "qvback");
    char target[64] = {};
    ASSERT_GT(readlink((backend + "jnback").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "qvback");
    EXPECT_EQ(mode_of(filter + "pstoqvp"), "0755");
    // A package installs them compressed.
    for (const std::string page : {"qvback.8", "pstoqvp.8"}) {
        const std::string path = man + page + (qvtest::file_exists(man + page) ? "" : ".gz");
        EXPECT_EQ(mode_of(path), "0644") << path;
    }

    for (const char* ppd : {"qvback.ppd", "jnback.ppd"}) {
        const std::string root = cups_.destdir().empty() ? "" : "-R '" + cups_.destdir() + "' ";
        auto r = shell("cupstestppd " + root + "'" + ppds + ppd + "'");
        EXPECT_TRUE(r.exited(0)) << ppd << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(": PASS"), std::string::npos) << r.out;
    }

    // The scheduler's driver listing finds both PPDs, once each.
    auto m = cups_.client({"lpinfo", "-m"});
    ASSERT_TRUE(m.exited(0)) << m.err;
    const std::string prefix = cups_.driver_prefix();
    std::vector<std::string> ours;
    for (const auto& line : qvtest::split_lines(m.out))
        if (line.rfind(prefix, 0) == 0) ours.push_back(line);
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string>{prefix + "jnback.ppd JN Laser Printer, jnback 3.0.4",
                                              prefix + "qvback.ppd QVR Quorvanta Laser Printer, qvback 3.0.4"}))
        << m.out;
}

// Every option the backend reads is offered by the queue, under the keyword
// whose lower-cased name is the backend's key, with its choices.
TEST_F(CupsTest, QueueOffersEveryOptionTheBackendReads) {
    ASSERT_NO_FATAL_FAILURE(add_queue("qv", "qvback://" + kPrinterIp, qv_ppd()));
    auto r = cups_.client({"lpoptions", "-p", "qv", "-l"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    const std::map<std::string, std::string> expected = {
        {"PageSize", "A3 *A4 A5 B4 B5 8K 16K Letter"},
        {"ColorModel", "*RGB Gray"},
        {"Duplex", "*None DuplexNoTumble DuplexTumble"},
        {"InputSlot", "*Auto Bypass Tray1 Tray2"},
        {"Resolution", "*600dpi 300dpi 150dpi 72dpi"},
        {"ToPicture", "*no yes"},
        {"QVSF", "*None 25 50 75 90 200 300 400"},
        {"Collate", "*false true"},
        {"TonerSave", "*Off On"},
        {"Binding", "*none left_top right_top"},
        {"AutoPaper", "*yes no"},
        {"number-up-layout", "*lrtb lrbt rltb rlbt tblr tbrl btlr btrl"},
    };
    std::map<std::string, std::string> offered;
    for (const auto& line : qvtest::split_lines(r.out)) {
        auto slash = line.find('/'), colon = line.find(": ");
        if (slash != std::string::npos && colon != std::string::npos && slash < colon)
            offered[line.substr(0, slash)] = line.substr(colon + 2);
    }
    EXPECT_EQ(offered, expected) << r.out;

    // PageRegion is hidden from option lists, but the backend needs its
    // default to look up the page dimensions: check the queue's own copy.
    const std::string queue_ppd = qvtest::read_file(cups_.root() + "/etc/ppd/qv.ppd");
    EXPECT_EQ(qvtest::lines_with(queue_ppd, "*DefaultPageRegion: A4").size(), 1u);
    EXPECT_EQ(qvtest::lines_with(queue_ppd, "*PageRegion ").size(), 8u);

    // The sizes the printer knows, with their true dimensions and margins.
    const std::string ppd = qvtest::read_file(qv_ppd()[1]);
    const std::vector<std::tuple<const char*, double, double>> sizes = {
        {"A3", 297, 420}, {"A4", 210, 297}, {"A5", 148, 210}, {"B4", 257, 364},
        {"B5", 182, 257}, {"8K", 270, 390}, {"16K", 195, 270}, {"Letter", 215.9, 279.4}};
    for (const auto& [name, w_mm, h_mm] : sizes) {
        EXPECT_EQ(qvtest::lines_with(queue_ppd, "*PageRegion " + std::string(name) + "/").size(), 1u) << name;
        std::smatch m;
        const std::regex dim("\\*PaperDimension " + std::string(name) + "/[^:]*: \"([0-9]+) ([0-9]+)\"");
        ASSERT_TRUE(std::regex_search(ppd, m, dim)) << name;
        const int w = std::stoi(m[1]), h = std::stoi(m[2]);
        EXPECT_LE(std::fabs(w - w_mm * 72 / 25.4), 1.0) << name;
        EXPECT_LE(std::fabs(h - h_mm * 72 / 25.4), 1.0) << name;
        const std::regex area("\\*ImageableArea " + std::string(name) + "/[^:]*: \"([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)\"");
        ASSERT_TRUE(std::regex_search(ppd, m, area)) << name;
        EXPECT_EQ(std::vector<int>({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])}),
                  std::vector<int>({12, 12, w - 12, h - 12}))
            << name;
    }
    // PDF reaches the backend through the pass-through filter alone, and so
    // does the PDF that the system's converters make of other documents.
    EXPECT_EQ(qvtest::lines_with(ppd, "*cupsFilter").size(), 4u);
    for (const char* line : {"*cupsFilter: \"application/pdf 0 pstoqvp\"",
                             "*cupsFilter: \"application/vnd.cups-pdf 0 pstoqvp\"",
                             "*cupsFilter2: \"application/pdf application/vnd.qvback-pdf 0 pstoqvp\"",
                             "*cupsFilter2: \"application/vnd.cups-pdf application/vnd.qvback-pdf 0 pstoqvp\""})
        EXPECT_EQ(qvtest::lines_with(ppd, line).size(), 1u) << line;
}

// --- listing --------------------------------------------------------------------

TEST_F(CupsTest, LpinfoListsThePrinterOfEachBrand) {
    auto r = cups_.client({"lpinfo", "-l", "-v"}, 60);
    ASSERT_TRUE(r.exited(0)) << r.err;
    // Only our two backends live in this ServerBin: each lists its brand's
    // answer to the probe that crossed the veth pair. The scheduler runs
    // both at once and lists devices as they arrive, so compare the device
    // blocks without their order.
    const std::vector<std::string> expected = {
        "Device: uri = jnback://198.18.1.2/aa:bb:cc:dd:ee:02\n"
        "        class = file\n"
        "        info = JN JN P2 Laser\n"
        "        make-and-model = JN JN P2 Laser\n"
        "        device-id = \n"
        "        location = \n",
        "Device: uri = qvback://198.18.1.2/aa:bb:cc:dd:ee:01\n"
        "        class = file\n"
        "        info = QVR QV-M100 Series\n"
        "        make-and-model = QVR QV-M100 Series\n"
        "        device-id = \n"
        "        location = \n"};
    std::vector<std::string> blocks;
    for (const auto& line : qvtest::split_lines(r.out)) {
        if (line.rfind("Device:", 0) == 0 || blocks.empty()) blocks.emplace_back();
        blocks.back() += line + "\n";
    }
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(blocks, expected) << r.out << diagnostics();
    // One probe per brand, each from our side of the veth pair. The
    // scheduler runs both backends at once, so only one of them gets the
    // discovery port as its source port.
    const auto probes = net_.probes();
    EXPECT_EQ(probes.size(), 2u) << net_.probe_log();
    for (const char* word : {"\"Quorvanta\"", "\"JN\""}) {
        const std::regex from("probe from 198\\.18\\.1\\.1:[0-9]+ " + std::string(word) + " .*");
        EXPECT_EQ(std::count_if(probes.begin(), probes.end(),
                                [&](const std::string& p) { return std::regex_search(p, from); }),
                  1)
            << net_.probe_log();
    }
}

// The driver listing under the make that each discovered printer shows
// (the first word of its device line's make and model): what the web
// interface's Add Printer preselects, and what `lpinfo -m` is searched by.
TEST_F(CupsTest, DriverIsListedUnderTheMakeOfEachDiscoveredPrinter) {
    auto v = cups_.client({"lpinfo", "-l", "-v"}, 60);
    ASSERT_TRUE(v.exited(0)) << v.err;
    std::map<std::string, std::string> make_of;  // scheme -> make
    std::string scheme;
    for (const auto& line : qvtest::split_lines(v.out)) {
        std::smatch m;
        static const std::regex uri(R"(^Device: uri = ([a-z]+)://)"), model(R"(^\s+make-and-model = (\S+) )");
        if (std::regex_search(line, m, uri)) scheme = m[1];
        if (std::regex_search(line, m, model)) make_of[scheme] = m[1];
    }
    ASSERT_EQ(make_of, (std::map<std::string, std::string>{{"jnback", "JN"}, {"qvback", "QVR"}})) << v.out;

    for (const auto& [brand, make] : make_of) {
        const std::string test = cups_.root() + "/get-ppds-" + brand + ".test";
        qvtest::write_file(test, "{\nOPERATION CUPS-Get-PPDs\nGROUP operation-attributes-tag\n"
                                 "ATTR charset attributes-charset utf-8\n"
                                 "ATTR naturalLanguage attributes-natural-language en\n"
                                 "ATTR uri printer-uri $uri\n"
                                 "ATTR text ppd-make \"" + make + "\"\n"
                                 "ATTR keyword requested-attributes ppd-name,ppd-make,ppd-make-and-model\n"
                                 "STATUS successful-ok\n}\n");
        // (ipptool's exit status is no verdict here: it finds fault with the
        // "en-US" that the driver listing answers with as its language.)
        auto r = cups_.client({"ipptool", "-tv", "ipp://" + kServer + "/", test}, 30);
        std::vector<std::string> names, makes, models;
        bool answer = false;  // past the request's own attributes
        for (const auto& line : qvtest::split_lines(r.out)) {
            answer = answer || line.find("status-code") != std::string::npos;
            if (!answer) continue;
            std::smatch m;
            static const std::regex attr(R"(^\s+(ppd-name|ppd-make|ppd-make-and-model) \([^)]*\) = (.*)$)");
            if (!std::regex_match(line, m, attr)) continue;
            (m[1] == "ppd-name" ? names : m[1] == "ppd-make" ? makes : models).push_back(m[2]);
        }
        // Only the stock PPDs and ours are installed: ours is the one.
        EXPECT_EQ(names, std::vector<std::string>{cups_.driver_prefix() + brand + ".ppd"}) << r.out;
        EXPECT_EQ(makes, std::vector<std::string>{make}) << r.out;
        ASSERT_EQ(models.size(), 1u) << r.out;
        EXPECT_EQ(models[0].rfind(make + " ", 0), 0u) << models[0];
    }

    // The maker's full name stays in the model name, and a search for the
    // make finds the driver.
    auto m = cups_.client({"lpinfo", "-m"});
    ASSERT_TRUE(m.exited(0)) << m.err;
    std::vector<std::string> qvr;
    for (const auto& line : qvtest::split_lines(m.out)) {
        std::string lower = line;
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (lower.find("qvr") != std::string::npos) qvr.push_back(line);
    }
    EXPECT_EQ(qvr, std::vector<std::string>{cups_.driver_prefix() + "qvback.ppd QVR Quorvanta Laser Printer, qvback 3.0.4"})
        << m.out;
}

// --- printing -------------------------------------------------------------------

struct JobCase {
    const char* name;
    const char* scheme;            // qvback or jnback
    const char* driver;            // "" for -P qvback.ppd, else a PPD named by its driver name (-m)
    std::vector<std::string> options;
    std::vector<int> pages;        // page marks of the document the printer got
    std::vector<std::string> ticket;  // fragments of the job ticket
    int shrink;                    // QVSF percentage, 100 for none
};

void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }

class CupsJob : public CupsTest, public testing::WithParamInterface<JobCase> {};

// x of the first "Page" word on the first page, from pdftotext -bbox.
double first_word_x(const std::string& pdf) {
    auto r = shell("pdftotext -f 1 -l 1 -bbox '" + pdf + "' -");
    std::smatch m;
    static const std::regex word(R"re(<word xMin="([0-9.]+)"[^>]*>Page</word>)re");
    return std::regex_search(r.out, m, word) ? std::stod(m[1]) : -1;
}

TEST_P(CupsJob, JobReachesThePrinterWithItsOptions) {
    const JobCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_printer({"--states", "STARTED,QUEUED,FINISHED", "--task-id", "4711"}));
    const std::string uri = std::string(c.scheme) + "://" + kPrinterIp + "/aa:bb:cc:dd:ee:01";
    ASSERT_NO_FATAL_FAILURE(add_queue(
        "q", uri, *c.driver ? std::vector<std::string>{"-m", cups_.driver_prefix() + c.driver} : qv_ppd()));

    std::string out;
    const int id = cups_.print("q", c.options, doc_, &out);
    ASSERT_GT(id, 0) << out;
    auto job = cups_.wait_job(id, {"completed", "canceled", "aborted"}, 60);
    ASSERT_EQ(job["job-state"], "completed") << diagnostics();

    // One print request, polled to its end, and nothing else.
    const auto prints = net_.wait_requests(512, 1, 5);
    ASSERT_EQ(prints.size(), 1u) << net_.log();
    EXPECT_EQ(net_.wait_requests(513, 3, 5).size(), 3u) << net_.log();
    EXPECT_EQ(net_.wait_requests(513, 4, 0.5).size(), 3u) << net_.log();
    EXPECT_TRUE(net_.requests(514).empty()) << net_.log();
    for (const auto& fragment : c.ticket) EXPECT_NE(prints[0].find(fragment), std::string::npos) << fragment << "\n" << prints[0];

    // The document: page selection done once, no n-up by a filter, scaling.
    const std::string doc = net_.document(1);
    ASSERT_TRUE(qvtest::file_exists(doc)) << net_.log();
    EXPECT_EQ(qvtest::page_marks(doc), c.pages);
    EXPECT_EQ(qvtest::pdf_page_count(doc), static_cast<int>(c.pages.size()));
    // Shrunk and centred on an A4 sheet: k = sf/100, moved by the margin share.
    const double k = c.shrink / 100.0, tx = (100.0 - c.shrink) / 2.0 / 100.0 * 595 / k;
    EXPECT_NEAR(first_word_x(doc), k * (72 + tx), 2.0);

    // The backend ran under the scheduler as the brand of its URI scheme,
    // and the job's last status line is the printer's.
    const std::string log = cups_.error_log();
    EXPECT_NE(log.find("[Job " + std::to_string(id) + "] " + c.scheme + "://" + kPrinterIp), std::string::npos);
    EXPECT_EQ(cups_.printer("q")["printer-state-message"], "打印任务完成 ");
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, CupsJob,
    testing::Values(
        JobCase{"ranges_duplex_gray_shrink",
                "qvback",
                "",
                {"page-ranges=2-3", "Duplex=DuplexNoTumble", "ColorModel=Gray", "QVSF=50"},
                {2, 3},
                {"\"Copies\":1,", "\"ColorMode\":\"monochrome\",", "\"PaperSize\":\"a4\",",
                 "\"DuplexMode\":\"double\",\"DuplexDir\":\"book\",", "\"SpecialMode\":\"none\","},
                50},
        JobCase{"queue_defaults",
                "qvback",
                "",
                {},
                {1, 2, 3, 4, 5},
                {"\"ColorMode\":\"auto\",", "\"InputTray\":\"auto\",", "\"DuplexMode\":\"simple\",",
                 "\"Collate\":\"group\",", "\"TonerSave\":\"off\",", "\"Staple\":\"none\",", "\"FitToPage\":true,"},
                100},
        // IPP attributes the scheduler maps onto the PPD's keywords; n-up is
        // left to the printer, so every page arrives whole.
        JobCase{"second_brand_ipp_attributes_nup",
                "jnback",
                "jnback.ppd",
                {"page-ranges=1,4-5", "sides=two-sided-short-edge", "print-color-mode=monochrome",
                 "number-up=2", "number-up-layout=btlr", "media=A5", "copies=2"},
                {1, 4, 5},
                {"\"Copies\":2,", "\"ColorMode\":\"monochrome\",", "\"PaperSize\":\"a5\",",
                 "\"DuplexMode\":\"double\",\"DuplexDir\":\"tablet\",", "\"SpecialMode\":\"multi_shot\",",
                 "\"NUp\":\"2up\",\"NUpOrder\":\"reverse_n\","},
                100}),
    [](const testing::TestParamInfo<JobCase>& info) { return info.param.name; });

// The filters the scheduler started for a job, by name, in order.
std::vector<std::string> started_filters(const std::string& error_log, int id) {
    std::vector<std::string> names;
    const std::regex started("\\[Job " + std::to_string(id) + "\\] Started filter \\S*/([^/ ]+) \\(PID");
    for (const auto& line : qvtest::split_lines(error_log)) {
        std::smatch m;
        if (std::regex_search(line, m, started)) names.push_back(m[1]);
    }
    return names;
}

// The sides and copies that page_log holds for a job: the sum of its
// copies column.
int page_log_impressions(const std::string& page_log, int id) {
    int sum = 0;
    static const std::regex entry(R"(^\S+ \S+ ([0-9]+) \[[^\]]*\] \S+ ([0-9]+) )");
    for (const auto& line : qvtest::split_lines(page_log)) {
        std::smatch m;
        if (std::regex_search(line, m, entry) && std::stoi(m[1]) == id) sum += std::stoi(m[2]);
    }
    return sum;
}

// The first page's size in points, from pdfinfo.
std::pair<double, double> first_page_size(const std::string& pdf) {
    auto r = shell("pdfinfo -f 1 -l 1 '" + pdf + "'");
    std::smatch m;
    static const std::regex size(R"(Page +1 size: +([0-9.]+) x ([0-9.]+) pts)");
    if (!std::regex_search(r.out, m, size)) return {-1, -1};
    return {std::stod(m[1]), std::stod(m[2])};
}

// True when the first page, rendered, has a pixel of clear colour (a
// channel far from the others), not only black, white and greys.
bool first_page_in_colour(const std::string& pdf) {
    const std::string ppm = pdf + ".ppm";
    if (!shell("gs -q -dSAFER -r20 -dFirstPage=1 -dLastPage=1 -sDEVICE=ppmraw -o '" + ppm + "' '" + pdf + "'")
             .exited(0))
        return false;
    const std::string data = qvtest::read_file(ppm);
    // "P6", width, height and 255, each followed by one blank, with
    // Ghostscript's comment lines between them; then the pixels.
    if (data.compare(0, 2, "P6") != 0) return false;
    size_t at = 2;
    for (int fields = 1; fields < 4 && at < data.size();) {
        if (isspace(static_cast<unsigned char>(data[at]))) {
            ++at;
        } else if (data[at] == '#') {
            at = data.find('\n', at);
        } else {
            at = data.find_first_of(" \n", at);
            ++fields;
        }
    }
    if (at == std::string::npos || at >= data.size()) return false;
    ++at;
    for (size_t i = at; i + 2 < data.size(); i += 3) {
        const int r = static_cast<unsigned char>(data[i]), g = static_cast<unsigned char>(data[i + 1]),
                  b = static_cast<unsigned char>(data[i + 2]);
        if (std::max({r, g, b}) - std::min({r, g, b}) > 100) return true;
    }
    return false;
}

struct DocumentCase {
    const char* name;
    const char* file;                   // the document's name (its type follows from it)
    std::vector<std::string> filters;   // the filters the scheduler starts, in order
    int pages;
    bool colour;
};

void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class CupsDocument : public CupsTest, public testing::WithParamInterface<DocumentCase> {
protected:
    // The documents of the table, made with Ghostscript: red and blue areas
    // for the pictures and the PostScript page, black text for the rest.
    std::string make_document(const std::string& file) {
        const std::string path = cups_.root() + "/" + file;
        const std::string colour_ps = cups_.root() + "/colour.ps";
        qvtest::write_file(colour_ps, "1 0 0 setrgbcolor 0 0 150 200 rectfill "
                                      "0 0 1 setrgbcolor 150 0 150 200 rectfill showpage\n");
        std::string command;
        if (file == "five-pages.pdf") return doc_;
        if (file == "two-pages.ps") {
            qvtest::write_file(path, "%!PS-Adobe-3.0\n<< /PageSize [595 842] >> setpagedevice\n"
                                     "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Page 1) show\n"
                                     "0 0 1 setrgbcolor 72 400 200 100 rectfill showpage\n"
                                     "0 setgray 72 700 moveto (Page 2) show showpage\n");
            return path;
        }
        if (file == "notes.txt") {
            qvtest::write_file(path, "Page 1 of a plain text document.\nA second line.\n");
            return path;
        }
        const std::string device = file == "photo.jpg" ? "jpeg" : "png16m";
        if (!shell("gs -q -dSAFER -g300x200 -r72 -sDEVICE=" + device + " -o '" + path + "' '" + colour_ps + "'")
                 .exited(0))
            return "";
        return path;
    }
};

// Every document reaches the printer as PDF on the queue's A4 paper, in its
// own colours: PDF through the pass-through filter alone, everything else
// through the system's converter to PDF and then the pass-through filter.
// The scheduler counts the pages the printer printed.
TEST_P(CupsDocument, ArrivesAsPdfOnTheQueuesPaper) {
    const DocumentCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_printer({"--states", "STARTED,QUEUED,FINISHED", "--task-id", "4711"}));
    ASSERT_NO_FATAL_FAILURE(add_queue("q", "qvback://" + kPrinterIp, qv_ppd()));
    const std::string file = make_document(c.file);
    ASSERT_FALSE(file.empty());

    std::string out;
    const int id = cups_.print("q", {}, file, &out);
    ASSERT_GT(id, 0) << out;
    auto job = cups_.wait_job(id, {"completed", "canceled", "aborted"}, 90);
    ASSERT_EQ(job["job-state"], "completed") << diagnostics();
    EXPECT_EQ(started_filters(cups_.error_log(), id), c.filters) << diagnostics();

    const auto prints = net_.wait_requests(512, 1, 5);
    ASSERT_EQ(prints.size(), 1u) << net_.log();
    EXPECT_NE(prints[0].find("\"FileFormate\":\"pdf\","), std::string::npos) << prints[0];
    const std::string doc = net_.document(1);
    ASSERT_TRUE(qvtest::file_exists(doc)) << net_.log();
    EXPECT_EQ(qvtest::pdf_page_count(doc), c.pages);
    const auto [w, h] = first_page_size(doc);
    EXPECT_NEAR(w, 595, 1.0);
    EXPECT_NEAR(h, 842, 1.0);
    EXPECT_EQ(first_page_in_colour(doc), c.colour);

    EXPECT_EQ(job["job-impressions-completed"], std::to_string(c.pages)) << diagnostics();
    EXPECT_EQ(page_log_impressions(cups_.page_log(), id), c.pages) << cups_.page_log();
}

INSTANTIATE_TEST_SUITE_P(
    Documents, CupsDocument,
    testing::Values(DocumentCase{"pdf", "five-pages.pdf", {"pstoqvp"}, 5, false},
                    DocumentCase{"postscript", "two-pages.ps", {"gstopdf", "pstoqvp"}, 2, true},
                    DocumentCase{"text", "notes.txt", {"texttopdf", "pstoqvp"}, 1, false},
                    DocumentCase{"jpeg", "photo.jpg", {"imagetopdf", "pstoqvp"}, 1, true},
                    DocumentCase{"png", "picture.png", {"imagetopdf", "pstoqvp"}, 1, true}),
    [](const testing::TestParamInfo<DocumentCase>& info) { return info.param.name; });

// A print dialog sends number-up without an order: the queue's default
// order (CUPS's own, left to right and top to bottom) completes it, and
// the printer puts the pages together. A job's own order still wins. The
// scheduler counts the sides printed.
TEST_F(CupsTest, NumberUpAloneUsesTheQueuesDefaultOrder) {
    ASSERT_NO_FATAL_FAILURE(start_printer({"--states", "STARTED,QUEUED,FINISHED", "--task-id", "4711"}));
    ASSERT_NO_FATAL_FAILURE(add_queue("q", "qvback://" + kPrinterIp, qv_ppd()));
    const struct {
        std::vector<std::string> options;
        const char* ticket;
        int sides;
    } jobs[] = {
        {{"number-up=2"}, "\"SpecialMode\":\"multi_shot\",\"NUp\":\"2up\",\"NUpOrder\":\"z\",", 3},
        {{"number-up=4"}, "\"SpecialMode\":\"multi_shot\",\"NUp\":\"4up\",\"NUpOrder\":\"z\",", 2},
        {{"number-up=2", "number-up-layout=rltb"}, "\"NUp\":\"2up\",\"NUpOrder\":\"reverse_z\",", 3},
    };
    size_t k = 0;
    for (const auto& j : jobs) {
        ++k;
        std::string out;
        const int id = cups_.print("q", j.options, doc_, &out);
        ASSERT_GT(id, 0) << out;
        auto job = cups_.wait_job(id, {"completed", "canceled", "aborted"}, 60);
        ASSERT_EQ(job["job-state"], "completed") << diagnostics();
        const auto prints = net_.wait_requests(512, k, 5);
        ASSERT_EQ(prints.size(), k) << net_.log();
        EXPECT_NE(prints[k - 1].find(j.ticket), std::string::npos) << j.ticket << "\n" << prints[k - 1];
        // No filter laid the pages out: all five arrive whole.
        EXPECT_EQ(qvtest::page_marks(net_.document(static_cast<int>(k))), (std::vector<int>{1, 2, 3, 4, 5}));
        EXPECT_EQ(started_filters(cups_.error_log(), id), std::vector<std::string>{"pstoqvp"});
        EXPECT_EQ(job["job-impressions-completed"], std::to_string(j.sides)) << diagnostics();
    }

    // The administrator changes the queue's default order.
    auto r = cups_.client({"lpadmin", "-p", "q", "-o", "number-up-layout=tblr"});
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(qvtest::lines_with(qvtest::read_file(cups_.root() + "/etc/ppd/q.ppd"), "*Defaultnumber-up-layout: tblr")
                  .size(),
              1u);
    std::string out;
    const int id = cups_.print("q", {"number-up=2"}, doc_, &out);
    ASSERT_GT(id, 0) << out;
    ASSERT_EQ(cups_.wait_job(id, {"completed", "canceled", "aborted"}, 60)["job-state"], "completed")
        << diagnostics();
    const auto prints = net_.wait_requests(512, k + 1, 5);
    ASSERT_EQ(prints.size(), k + 1) << net_.log();
    EXPECT_NE(prints[k].find("\"NUp\":\"2up\",\"NUpOrder\":\"reverse_n\","), std::string::npos) << prints[k];
}

// The scheduler's count is the printed sides times the copies.
TEST_F(CupsTest, PagesAreCountedWithTheirCopies) {
    ASSERT_NO_FATAL_FAILURE(start_printer({"--states", "STARTED,QUEUED,FINISHED", "--task-id", "4711"}));
    ASSERT_NO_FATAL_FAILURE(add_queue("q", "qvback://" + kPrinterIp, qv_ppd()));
    const std::string three = cups_.root() + "/three-pages.pdf";
    ASSERT_TRUE(qvtest::make_pdf(three, 3));
    for (const auto& [copies, impressions] : {std::pair<int, int>{1, 3}, {2, 6}}) {
        std::string out;
        const int id = cups_.print("q", {"copies=" + std::to_string(copies)}, three, &out);
        ASSERT_GT(id, 0) << out;
        auto job = cups_.wait_job(id, {"completed", "canceled", "aborted"}, 60);
        ASSERT_EQ(job["job-state"], "completed") << diagnostics();
        EXPECT_EQ(job["job-impressions-completed"], std::to_string(impressions)) << copies << diagnostics();
        EXPECT_EQ(page_log_impressions(cups_.page_log(), id), impressions) << copies << "\n" << cups_.page_log();
    }
    // The printer was asked for the copies once; the document holds each
    // page once.
    const auto prints = net_.wait_requests(512, 2, 5);
    ASSERT_EQ(prints.size(), 2u);
    EXPECT_NE(prints[1].find("\"Copies\":2,"), std::string::npos) << prints[1];
    EXPECT_EQ(qvtest::pdf_page_count(net_.document(2)), 3);
}

// Option values and a title long enough that, unless the backend cuts its
// lines, the scheduler's 2,047-byte reads make their tails lines of their
// own: a "PPD:" line would rewrite the queue's PPD, a "STATE:" line would
// set the queue's reasons ("paused" stops it). Neither may happen; the job
// still prints.
TEST_F(CupsTest, LongOptionValuesChangeNeitherThePpdNorTheQueue) {
    ASSERT_NO_FATAL_FAILURE(start_printer({"--states", "STARTED,QUEUED,FINISHED", "--task-id", "4711"}));
    ASSERT_NO_FATAL_FAILURE(add_queue("q", "qvback://" + kPrinterIp, qv_ppd()));
    const std::string ppd = cups_.root() + "/etc/ppd/q.ppd";
    const std::string before = qvtest::read_file(ppd);
    ASSERT_NE(before.find("*DefaultQVSF: None"), std::string::npos) << "not the queue's PPD: " << ppd;

    // Quoted, so that the blank after the keyword survives lp's parsing.
    auto aligned = [](const std::string& prefix, size_t at, const std::string& payload) {
        return "'" + std::string(at - prefix.size(), 'x') + payload + "'";
    };
    const std::vector<std::string> options = {
        "binding=" + aligned("ALERT: alert qvback [HNV] CTRL OPTION: binding-->", 2047, "PPD: DefaultQVSF=400"),
        "inputslot=" + aligned("ALERT: alert qvback [HNV] ppd Option:inputslot=", 2047, "STATE: +paused,toner-empty-error"),
        "tonersave=" + aligned("ALERT: alert qvback [HNV] CTRL OPTION: tonersave-->", 1024, "PPD: DefaultQVSF=400"),
    };
    std::string out;
    const int id = cups_.print("q", options, doc_, &out);
    ASSERT_GT(id, 0) << out;
    auto job = cups_.wait_job(id, {"completed", "canceled", "aborted"}, 60);
    EXPECT_EQ(job["job-state"], "completed") << diagnostics();
    // The backend saw the values whole (they reached its log).
    EXPECT_NE(cups_.error_log().find("CTRL OPTION: binding-->xxxxxxxxxx"), std::string::npos) << diagnostics();

    EXPECT_TRUE(qvtest::read_file(ppd) == before) << "the queue's PPD changed";
    auto printer = cups_.printer("q");
    EXPECT_EQ(printer["printer-state"], "idle") << diagnostics();
    EXPECT_EQ(printer["printer-is-accepting-jobs"], "true");
    EXPECT_EQ(printer["printer-state-reasons"], "none");
    // Jobs still print: the next one too.
    const int next = cups_.print("q", {}, doc_, &out);
    ASSERT_GT(next, 0) << out;
    EXPECT_EQ(cups_.wait_job(next, {"completed", "canceled", "aborted"}, 60)["job-state"], "completed")
        << diagnostics();
}

// --- cancel and failures -----------------------------------------------------

TEST_F(CupsTest, CancelDuringPollingCancelsThePrinterTask) {
    // The task never ends by itself.
    ASSERT_NO_FATAL_FAILURE(start_printer({"--states", "STARTED", "--task-id", "4711"}));
    ASSERT_NO_FATAL_FAILURE(add_queue("q", "qvback://" + kPrinterIp, qv_ppd()));
    std::string out;
    const int id = cups_.print("q", {}, doc_, &out);
    ASSERT_GT(id, 0) << out;
    ASSERT_FALSE(net_.wait_requests(513, 1, 60).empty()) << diagnostics();

    auto r = cups_.client({"cancel", std::to_string(id)});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto job = cups_.wait_job(id, {"canceled", "completed", "aborted"}, 20);
    EXPECT_EQ(job["job-state"], "canceled") << diagnostics();
    // The backend turned the scheduler's SIGTERM into a cancel request for
    // its task, once, and stopped polling.
    const auto cancels = net_.wait_requests(514, 1, 5);
    ASSERT_EQ(cancels.size(), 1u) << diagnostics();
    EXPECT_NE(cancels[0].find("json={\"TaskId\":\"4711\"}"), std::string::npos) << cancels[0];
    const auto polls = net_.requests(513).size();
    sleep_ms(1500);
    EXPECT_EQ(net_.requests(513).size(), polls);
    // Nothing was printed, so nothing is counted.
    EXPECT_EQ(cups_.job(id)["job-impressions-completed"], "0") << diagnostics();
    EXPECT_EQ(page_log_impressions(cups_.page_log(), id), 0) << cups_.page_log();
    EXPECT_EQ(cups_.error_log().find("PAGE:"), std::string::npos) << diagnostics();
}

struct FailureCase {
    const char* name;
    std::vector<std::string> printer;  // fake printer arguments
    std::string message;               // printer-state-message afterwards
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CupsTaskFailure : public CupsTest, public testing::WithParamInterface<FailureCase> {};

// A task that does not finish: exit code 5, which cancels the job; the
// backend's status lines reach the printer's attributes.
TEST_P(CupsTaskFailure, TaskThatDoesNotFinishCancelsTheJob) {
    const FailureCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_printer(c.printer));
    ASSERT_NO_FATAL_FAILURE(add_queue("q", "qvback://" + kPrinterIp, qv_ppd()));
    std::string out;
    const int id = cups_.print("q", {}, doc_, &out);
    ASSERT_GT(id, 0) << out;
    auto job = cups_.wait_job(id, {"canceled", "completed", "aborted"}, 60);
    EXPECT_EQ(job["job-state"], "canceled") << diagnostics();
    EXPECT_NE(cups_.error_log().find("[Job " + std::to_string(id) + "] Backend returned status 5 (cancel job)"),
              std::string::npos)
        << diagnostics();
    auto printer = cups_.printer("q");
    EXPECT_EQ(printer["printer-state-message"], c.message);
    // The queue itself goes on: idle, accepting, and the marker attributes
    // written after the connection are the printer's.
    EXPECT_EQ(printer["printer-state"], "idle");
    EXPECT_EQ(printer["marker-names"], "Vestrolon");
    EXPECT_EQ(printer["marker-types"], "developer");
    EXPECT_EQ(printer["printer-state-reasons"], "none");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CupsTaskFailure,
    testing::Values(FailureCase{"error_state",
                                {"--states", "STARTED,ERROR", "--error-cause", "paper jam"},
                                "打印出错，错误原因：paper jam"},
                    FailureCase{"canceled_at_the_printer", {"--states", "STARTED,CANCELED"}, "打印任务取消 "}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

struct PolicyCase {
    const char* policy;
    std::string job_state;
    std::string printer_state;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.policy; }

class CupsUnreachable : public CupsTest, public testing::WithParamInterface<PolicyCase> {};

// Nobody answers on the printer's address: exit code 1, and the queue's
// error policy decides what becomes of the job and the queue.
TEST_P(CupsUnreachable, ErrorPolicyApplies) {
    const PolicyCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(add_queue("q", "qvback://" + kPrinterIp, qv_ppd(),
                                      {"-o", std::string("printer-error-policy=") + c.policy}));
    ASSERT_EQ(cups_.printer("q")["printer-error-policy"], c.policy);
    std::string out;
    const int id = cups_.print("q", {}, doc_, &out);
    ASSERT_GT(id, 0) << out;
    const std::string failed = "[Job " + std::to_string(id) + "] Backend returned status 1 (failed)";
    const double end = qvtest::now_s() + 60;
    while (cups_.error_log().find(failed) == std::string::npos && qvtest::now_s() < end) sleep_ms(100);
    ASSERT_NE(cups_.error_log().find(failed), std::string::npos) << diagnostics();

    auto job = cups_.wait_job(id, {c.job_state}, 10);
    EXPECT_EQ(job["job-state"], c.job_state) << diagnostics();
    auto printer = cups_.printer("q");
    EXPECT_EQ(printer["printer-state"], c.printer_state) << diagnostics();
    // The connection's status lines: the timed-out reason came and went.
    const std::string log = cups_.error_log();
    EXPECT_NE(log.find("STATE: + printer-state-reason timed-out"), std::string::npos);
    EXPECT_NE(log.find("STATE: - printer-state-reason timed-out"), std::string::npos);
    EXPECT_EQ(printer["printer-state-reasons"].find("timed-out"), std::string::npos) << printer["printer-state-reasons"];
}

// A printer that is switched off when the job comes: under the retry-job
// policy the job waits and is tried again, the queue is never stopped, and
// the job prints once the printer is back.
TEST_F(CupsTest, JobForASwitchedOffPrinterPrintsWhenItComesBack) {
    ASSERT_NO_FATAL_FAILURE(add_queue("q", "qvback://" + kPrinterIp + "/aa:bb:cc:dd:ee:01", qv_ppd()));
    ASSERT_EQ(cups_.printer("q")["printer-error-policy"], "retry-job");
    std::string out;
    const int id = cups_.print("q", {"page-ranges=2-3"}, doc_, &out);
    ASSERT_GT(id, 0) << out;
    const std::string failed = "[Job " + std::to_string(id) + "] Backend returned status 1 (failed)";
    const double end = qvtest::now_s() + 90;
    while (cups_.error_log().find(failed) == std::string::npos && qvtest::now_s() < end) sleep_ms(100);
    ASSERT_NE(cups_.error_log().find(failed), std::string::npos) << diagnostics();
    auto printer = cups_.printer("q");
    EXPECT_NE(printer["printer-state"], "stopped") << diagnostics();
    EXPECT_EQ(printer["printer-is-accepting-jobs"], "true");
    const std::string waiting = cups_.job(id)["job-state"];
    EXPECT_TRUE(waiting == "pending-held" || waiting == "pending" || waiting == "processing") << waiting;
    EXPECT_TRUE(net_.requests(512).empty());

    // The printer is switched on: the next attempt reaches it.
    ASSERT_NO_FATAL_FAILURE(start_printer({"--states", "STARTED,QUEUED,FINISHED", "--task-id", "4711"}));
    auto job = cups_.wait_job(id, {"completed", "canceled", "aborted"}, 120);
    ASSERT_EQ(job["job-state"], "completed") << diagnostics();
    ASSERT_EQ(net_.wait_requests(512, 1, 5).size(), 1u) << net_.log();
    EXPECT_EQ(qvtest::page_marks(net_.document(1)), (std::vector<int>{2, 3}));
    printer = cups_.printer("q");
    EXPECT_EQ(printer["printer-state"], "idle") << diagnostics();
    EXPECT_EQ(printer["printer-state-reasons"], "none");
}

INSTANTIATE_TEST_SUITE_P(Policies, CupsUnreachable,
                         testing::Values(PolicyCase{"stop-printer", "pending", "stopped"},
                                         PolicyCase{"abort-job", "aborted", "idle"},
                                         PolicyCase{"retry-job", "pending-held", "idle"}),
                         [](const testing::TestParamInfo<PolicyCase>& info) {
                             std::string name = info.param.policy;
                             for (auto& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

}  // namespace
