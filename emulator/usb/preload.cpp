// Getting programs, this one included, to see the testbed instead of the
// host's buses: umockdev's preload library redirects /sys and /dev.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "usb_testbed.h"

// Read to copy the current environment into the re-executed program.
extern char** environ;

namespace qvemu {
namespace {

constexpr const char* kReexecMark = "QVEMU_PRELOAD_REEXEC";

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

// The configured path when it is readable, else an empty string, which run_under_preload reports
// as a missing library.
std::string preload_library() {
    const std::string path = QVEMU_UMOCKDEV_PRELOAD;
    return access(path.c_str(), R_OK) == 0 ? path : "";
}

// Looks for the library among the current process's own memory mappings, so it is true only when
// it was actually loaded.
bool preload_active() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libumockdev-preload") != std::string::npos) return true;
    }
    return false;
}

// Puts the library in front of any existing LD_PRELOAD unless it is already listed there:
// "libx.so" becomes the library path, a space, then "libx.so".
std::map<std::string, std::string> preload_env() {
    std::map<std::string, std::string> env;
    const std::string library = preload_library();
    std::string preload = env_or_empty("LD_PRELOAD");
    if (preload.find(library) == std::string::npos) preload = preload.empty() ? library : library + " " + preload;
    env["LD_PRELOAD"] = preload;
    // A sanitized program insists on its runtime being first in line.
    std::string asan = env_or_empty("ASAN_OPTIONS");
    // Appended only when the setting is absent, so a value the user chose is left untouched.
    if (asan.find("verify_asan_link_order") == std::string::npos)
        asan = asan.empty() ? "verify_asan_link_order=0" : asan + ":verify_asan_link_order=0";
    env["ASAN_OPTIONS"] = asan;
    return env;
}

bool run_under_preload(std::string* why) {
    // Already mapped: nothing to do. Otherwise the program replaces itself with a copy of itself
    // that starts with the preload.
    if (preload_active()) return true;
    if (preload_library().empty()) {
        if (why) *why = std::string("umockdev preload library missing: ") + QVEMU_UMOCKDEV_PRELOAD;
        return false;
    }
    // The mark is set in the re-executed program's environment, so a second failure to map the
    // library stops here instead of re-executing forever.
    if (std::getenv(kReexecMark)) {
        if (why) *why = "re-executed with LD_PRELOAD, yet the umockdev preload is not mapped";
        return false;
    }

    std::stringstream raw;
    {
        // Closed before the exec: the stream's descriptor would survive it.
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        raw << cmdline.rdbuf();
    }
    std::vector<std::string> args;
    std::string arg;
    // /proc/self/cmdline ends each argument with a zero byte, so every argument is pushed at its
    // terminator and nothing trailing is left in arg.
    for (char c : raw.str()) {
        if (c == '\0') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += c;
        }
    }
    std::vector<char*> argv;
    // The pointers refer into args, which must stay alive and unchanged until execve.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::map<std::string, std::string> extra = preload_env();
    std::vector<std::string> env_text;
    // Entries that preload_env overrides are dropped here and added again below with their new
    // values; every other entry is kept as it is.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!extra.count(name)) env_text.push_back(entry);
    }
    for (const auto& [name, value] : extra) env_text.push_back(name + "=" + value);
    env_text.push_back(std::string(kReexecMark) + "=1");
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // execve returns only on failure; on success this process image is gone.
    execve("/proc/self/exe", argv.data(), envp.data());
    if (why) *why = "cannot re-execute under the umockdev preload";
    return false;
}

}  // namespace qvemu
