// A stand-in document tool that reports what it was given: its arguments,
// its open descriptors, its limits and its account, one "key: value" line
// each on standard output.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string limit(int resource) {
    struct rlimit l {};
    if (getrlimit(resource, &l) != 0) return "?";
    return l.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(l.rlim_cur);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string out = "args:";
    for (int i = 1; i < argc; ++i) out += std::string(" ") + argv[i];
    out += "\nfds:";
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 2;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || std::atoi(name.c_str()) == dirfd(dir)) continue;
        out += " " + name;
    }
    closedir(dir);
    out += "\nas: " + limit(RLIMIT_AS) + "\nfsize: " + limit(RLIMIT_FSIZE) + "\ncpu: " + limit(RLIMIT_CPU) +
           "\nuid: " + std::to_string(getuid()) + "\n";
    return fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
