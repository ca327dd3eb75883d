#pragma once
// Private namespaces for a test program, so that nothing a test does reaches
// the host: its own network (only a loopback interface, up), its own /tmp and
// other directories. Entered by the test process itself; children (the real
// backend, the fake printer) inherit them.
#include <string>
#include <vector>

namespace qvtest {

// Enters a new network namespace with "lo" up, plus a mount namespace in
// which each of `private_dirs` gets a fresh tmpfs. Works as root and, through
// a user namespace, as an ordinary user. Call once, before any thread starts.
// Returns false (with the reason in *why) when it cannot be done.
bool enter_private_namespaces(const std::vector<std::string>& private_dirs, std::string* why);

// True once enter_private_namespaces succeeded in this process.
bool in_private_network();

// Mounts a tmpfs of `size_kib` KiB on `dir` (in the private mount namespace).
bool mount_small_tmpfs(const std::string& dir, int size_kib, std::string* why);

// Hides the host's USB bus (/sys/bus/usb, /dev/bus/usb) under empty
// read-only tmpfs mounts, so that nothing a test runs sees or opens the
// host's USB devices. Needs the private mount namespace.
bool hide_host_usb(std::string* why);

// Runs a shell command (e.g. "ip link add ...") and returns its exit status.
int sh(const std::string& command);

}  // namespace qvtest

// Use in SetUpTestSuite / SetUp: skips nothing, fails loudly instead, so a
// test that needs isolation never runs without it.
#define QV_REQUIRE_PRIVATE_NAMESPACES(...)                                               \
    do {                                                                                 \
        std::string qv_why_;                                                             \
        ASSERT_TRUE(::qvtest::enter_private_namespaces({__VA_ARGS__}, &qv_why_)) << qv_why_; \
    } while (0)
