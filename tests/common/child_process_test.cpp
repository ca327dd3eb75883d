// The document tools' runner: exit status and output surfaced, every wait
// bounded, never root, descriptors 0-2 only and limits on every tool, safe
// to start from several threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/unique_fd.h"
#include "process.h"

namespace {

qvchild::Options capture(double deadline = 20) {
    qvchild::Options o;
    o.capture = true;
    o.deadline_s = deadline;
    return o;
}

TEST(ChildProcess, ReportsExitStatusSignalAndStartFailure) {
    auto ok = qvchild::run({"sh", "-c", "exit 0"}, capture());
    EXPECT_TRUE(ok.ok()) << ok.describe();

    auto failed = qvchild::run({"sh", "-c", "echo broken >&2; exit 3"}, capture());
    EXPECT_TRUE(failed.started);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.exit_code, 3);
    EXPECT_EQ(failed.describe(), "exit 3");
    EXPECT_EQ(failed.diagnostics, "broken\n");

    auto killed = qvchild::run({"sh", "-c", "kill -SEGV $$"}, capture());
    EXPECT_EQ(killed.term_signal, SIGSEGV);
    EXPECT_FALSE(killed.ok());

    auto missing = qvchild::run({"qv-no-such-tool-here"}, capture());
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.describe().find("not started"), std::string::npos);
}

TEST(ChildProcess, ReadsTheWholeOutputAndDropsBeyondItsCap) {
    // Far more than a pipe holds and than the old 1023-character buffer.
    auto r = qvchild::run({"seq", "1", "100000"}, capture());
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.output.size(), 588895u);
    EXPECT_EQ(r.output.substr(r.output.size() - 7), "100000\n");

    auto o = capture();
    o.output_cap = 10;
    auto capped = qvchild::run({"seq", "1", "100000"}, o);
    EXPECT_TRUE(capped.ok()) << "a child must never block on a full pipe: " << capped.describe();
    EXPECT_EQ(capped.output, "1\n2\n3\n4\n5\n");
}

TEST(ChildProcess, KillsAChildAtItsDeadline) {
    double start = qvtest::now_s();
    auto r = qvchild::run({"sleep", "30"}, capture(0.5));
    double took = qvtest::now_s() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(took, 5.0);

    // A grandchild that keeps the pipes open does not hold us either.
    start = qvtest::now_s();
    auto bg = qvchild::run({"sh", "-c", "sleep 30 & echo started"}, capture(3));
    took = qvtest::now_s() - start;
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(bg.output, "started\n");
}

TEST(ChildProcess, DeadlineFromTheEnvironment) {
    const struct {
        const char* value;
        double seconds;
    } cases[] = {{nullptr, 600}, {"", 600}, {"5", 5}, {"0", 600}, {"-3", 600}, {"12x", 600}, {"99999999999", 600}};
    for (const auto& c : cases) {
        if (c.value) {
            setenv("QVBACK_COMMAND_TIMEOUT", c.value, 1);
        } else {
            unsetenv("QVBACK_COMMAND_TIMEOUT");
        }
        EXPECT_EQ(qvchild::command_timeout(), c.seconds) << (c.value ? c.value : "(unset)");
    }
    setenv("QVBACK_COMMAND_TIMEOUT", "1", 1);
    double start = qvtest::now_s();
    auto r = qvchild::run({"sleep", "30"}, qvchild::Options{});
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(qvtest::now_s() - start, 5.0);
    unsetenv("QVBACK_COMMAND_TIMEOUT");
}

TEST(ChildProcess, ToolsNeverRunAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the drop only happens as root";
    auto id = qvchild::unprivileged_identity();
    ASSERT_TRUE(id.has_value());
    EXPECT_NE(id->uid, 0u);

    auto r = qvchild::run({"sh", "-c", "id -u; id -g; id -G; umask"}, qvchild::unprivileged(true));
    ASSERT_TRUE(r.ok()) << r.describe() << r.diagnostics;
    std::string expect = std::to_string(id->uid) + "\n" + std::to_string(id->gid) + "\n" +
                         std::to_string(id->gid) + "\n0077\n";
    EXPECT_EQ(r.output, expect) << "supplementary groups are dropped, files are private";

    qvchild::Options as_root;
    as_root.run_as = qvchild::Identity{0, 0, "root"};
    auto refused = qvchild::run({"true"}, as_root);
    EXPECT_FALSE(refused.started);
}

TEST(ChildProcess, StandardErrorReachesTheLogOnlyAsDebugLines) {
    // What a tool prints on standard error ends up in the scheduler's
    // channel: it must come out behind our own prefix, one line each.
    std::string dir = qvtest::make_temp_dir("child");
    std::string log = dir + "/err";
    int saved = dup(2);
    FILE* f = fopen(log.c_str(), "w");
    ASSERT_NE(f, nullptr);
    dup2(fileno(f), 2);
    auto r = qvchild::run({"sh", "-c", "printf 'STATE: +media-jam\\nPPD: x\\rATTR: y' >&2"}, capture());
    dup2(saved, 2);
    close(saved);
    fclose(f);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(qvtest::read_file(log), "DEBUG: sh: STATE: +media-jam\nDEBUG: sh: PPD: x?ATTR: y\n");
}

// The stand-in tool, where the tools' account may run it.
std::string probe_tool() {
    static const std::string path = [] {
        const std::string dir = qvtest::make_temp_dir("probe");
        chmod(dir.c_str(), 0755);
        const std::string copy = dir + "/tool-probe";
        EXPECT_TRUE(qvtest::write_file(copy, qvtest::read_file(QV_TOOL_PROBE_PATH)));
        chmod(copy.c_str(), 0755);
        return copy;
    }();
    return path;
}

// "key: value" lines of the stand-in's report.
std::string field(const std::string& report, const std::string& key) {
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return "(missing)";
}

// The scheduler hands the backend its back-channel and side-channel as
// descriptors 3 and 4, and a library may open descriptors without
// close-on-exec: none of them reaches a tool. Its address space, file size
// and CPU time are limited.
TEST(ChildProcess, ToolsGetStandardDescriptorsAndLimits) {
    UniqueFd back(open("/dev/null", O_RDONLY));
    int side[2];
    ASSERT_EQ(pipe(side), 0);
    UniqueFd side_read(side[0]), side_write(side[1]);
    ASSERT_GE(back.get(), 3);

    for (bool as_tools : {false, true}) {
        qvchild::Options options = as_tools ? qvchild::unprivileged(true) : capture();
        options.deadline_s = 37;
        auto r = qvchild::run({probe_tool(), "one word", "$(id)"}, options);
        ASSERT_TRUE(r.ok()) << r.describe() << r.diagnostics;
        EXPECT_EQ(field(r.output, "args"), " one word $(id)");
        EXPECT_EQ(field(r.output, "fds"), " 0 1 2") << r.output;
        EXPECT_EQ(field(r.output, "as"), " " + std::to_string(qvchild::kAddressSpaceLimit));
        EXPECT_EQ(field(r.output, "fsize"), " " + std::to_string(qvchild::kFileSizeLimit));
        EXPECT_EQ(field(r.output, "cpu"), " 37");
        if (as_tools && geteuid() == 0) {
            auto tools = qvchild::tool_identity();
            if (tools) {
                EXPECT_EQ(field(r.output, "uid"), " " + std::to_string(tools->uid));
            }
        }
    }
}

// A tool that writes past the file-size limit is stopped by it.
TEST(ChildProcess, FileSizeLimitStopsARunawayWriter) {
    const std::string dir = qvtest::make_temp_dir("fsize");
    const std::string file = dir + "/big";
    // Sparse: seeks to just below the limit and writes past it.
    auto r = qvchild::run({"dd", "if=/dev/zero", "of=" + file, "bs=1M", "count=2",
                           "seek=" + std::to_string(qvchild::kFileSizeLimit / (1 << 20) - 1)},
                          capture());
    EXPECT_FALSE(r.ok()) << r.describe();
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_LE(static_cast<rlim_t>(st.st_size), qvchild::kFileSizeLimit);
}

// The printer application starts tools from several job threads while its
// other threads allocate and open descriptors: every tool starts, runs
// with its own arguments and descriptors 0-2 only, and ends in time.
TEST(ChildProcess, StartsToolsFromManyThreadsWhileOthersAllocate) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i) {
        busy.emplace_back([&stop, i] {
            std::vector<std::unique_ptr<char[]>> keep(256);
            size_t n = static_cast<size_t>(i);
            while (!stop.load(std::memory_order_relaxed)) {
                const size_t size = 16 + (n * 7919) % (256 * 1024);
                keep[n % keep.size()].reset(new char[size]);
                keep[n % keep.size()][size - 1] = 1;
                ++n;
            }
        });
    }
    // Descriptors without close-on-exec, open at any moment.
    busy.emplace_back([&stop] {
        while (!stop.load(std::memory_order_relaxed)) {
            int fds[2];
            if (pipe(fds) != 0) continue;
            std::this_thread::yield();
            close(fds[0]);
            close(fds[1]);
        }
    });

    constexpr int kThreads = 4;
    constexpr int kRuns = 40;
    std::mutex lock;
    std::vector<std::string> failures;
    std::vector<std::thread> starters;
    const std::string tool = probe_tool();
    for (int t = 0; t < kThreads; ++t) {
        starters.emplace_back([&, t] {
            for (int k = 0; k < kRuns; ++k) {
                const std::string token = std::to_string(t) + "-" + std::to_string(k);
                auto r = qvchild::run({tool, token}, capture(20));
                std::string why;
                if (!r.ok()) {
                    why = r.describe();
                } else if (field(r.output, "args") != " " + token) {
                    why = "arguments " + field(r.output, "args");
                } else if (field(r.output, "fds") != " 0 1 2") {
                    why = "descriptors" + field(r.output, "fds");
                }
                if (!why.empty()) {
                    std::lock_guard<std::mutex> hold(lock);
                    failures.push_back(token + ": " + why);
                }
            }
        });
    }
    for (auto& s : starters) s.join();
    stop = true;
    for (auto& b : busy) b.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kThreads * kRuns << " runs, first: "
                                  << (failures.empty() ? "" : failures.front());
}

// A child that closes its output and keeps running is still bounded by
// its deadline.
TEST(ChildProcess, ClosedPipesDoNotHideARunningChild) {
    const double start = qvtest::now_s();
    auto r = qvchild::run({"sh", "-c", "exec >&- 2>&-; sleep 30"}, capture(1));
    EXPECT_TRUE(r.timed_out) << r.describe();
    EXPECT_LT(qvtest::now_s() - start, 5.0);
}

}  // namespace
