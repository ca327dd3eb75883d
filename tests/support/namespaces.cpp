/*
 * Isolates the test process in new network and mount namespaces, going through a user namespace
 * when it lacks privilege, then mounts a tmpfs over each chosen directory and brings the loopback
 * interface up. A flag makes the entry happen once per process and is what in_private_network
 * reports. The other mount helpers stay out of the host's view only after that entry has made /
 * private.
 */
#include "namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace qvtest {
namespace {

bool g_entered = false;

bool write_proc(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.flush();
    // The flush makes a failed write show in the stream state before that state is tested.
    return static_cast<bool>(f);
}

bool loopback_up(std::string* why) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + strerror(errno);
        return false;
    }
    // The flags are read first and written back with UP and RUNNING added, so the other flags of
    // lo stay as they were.
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) *why = std::string("bringing lo up: ") + strerror(errno);
    close(fd);
    return ok;
}

}  // namespace

bool in_private_network() { return g_entered; }

int sh(const std::string& command) {
    int st = system(command.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool enter_private_namespaces(const std::vector<std::string>& private_dirs, std::string* why) {
    if (g_entered) return true;
    // Read before unshare, because inside a fresh user namespace the ids read as the overflow id
    // until the maps are written.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        if (errno != EPERM) {
            *why = std::string("unshare: ") + strerror(errno);
            return false;
        }
        // Not root: a user namespace makes us root over our own namespaces.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
            *why = std::string("unshare(user): ") + strerror(errno);
            return false;
        }
        // The kernel refuses an unprivileged gid_map while setgroups is still allowed, so this
        // write comes first.
        write_proc("/proc/self/setgroups", "deny");
        if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
            *why = "writing uid/gid map failed";
            return false;
        }
    }
    // Without private propagation, the tmpfs mounts below could propagate back into the host's
    // mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("making / private: ") + strerror(errno);
        return false;
    }
    for (const auto& dir : private_dirs) {
        // mkdir fails when the directory already exists; only the mount's result decides.
        mkdir(dir.c_str(), 0755);
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=1777") != 0) {
            *why = "mounting tmpfs on " + dir + ": " + strerror(errno);
            return false;
        }
    }
    if (!loopback_up(why)) return false;
    g_entered = true;
    return true;
}

bool hide_host_usb(std::string* why) {
    for (const char* dir : {"/sys/bus/usb", "/dev/bus/usb"}) {
        struct stat st;
        if (stat(dir, &st) != 0) continue;
        if (mount("tmpfs", dir, "tmpfs", MS_RDONLY, "size=4k") != 0) {
            *why = std::string("hiding ") + dir + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

bool mount_small_tmpfs(const std::string& dir, int size_kib, std::string* why) {
    mkdir(dir.c_str(), 0755);
    std::string opts = "size=" + std::to_string(size_kib) + "k,mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
        *why = "mounting small tmpfs on " + dir + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace qvtest
