// pstoqvp: the pass-through filter in front of the qvback backend. It copies
// the job's document, from the named file or from standard input, unchanged
// to standard output.
//
// Standalone on purpose: it needs nothing but the C++ and POSIX libraries.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlock = 102400;

// The scheduler acts on every line of standard error that starts with a
// status keyword and reads it in pieces of at most 2,047 bytes. The title,
// the options and the file name come from the user, so no text may start a
// line of its own: control characters (C0 and DEL) are shown as '?', and a
// line is cut, never wrapped, at kMaxLine bytes, ending with kCutMark.
constexpr size_t kMaxLine = 1024;
constexpr char kCutMark[] = "[...]";

std::string safe_line(const std::string& text) {
    std::string line = text;
    if (line.size() > kMaxLine) {
        size_t keep = kMaxLine - (sizeof kCutMark - 1);
        // Never split a UTF-8 character.
        while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
        line.resize(keep);
        line += kCutMark;
    }
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return line;
}

void err_line(const std::string& text) {
    std::string line = safe_line(text) + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// False when standard output is gone or broken.
bool write_out(const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Copies `fd` to standard output block by block, so that documents of any
// size pass with a fixed amount of memory. 0 on success, 1 on an error.
int copy_fd(int fd) {
    std::vector<char> block(kBlock);
    for (;;) {
        ssize_t n = read(fd, block.data(), block.size());
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (!write_out(block.data(), static_cast<size_t>(n))) return 1;
    }
}

// 0 on success; 1 when the copy broke off (read error, or standard output
// gone), so that a truncated document is never reported as delivered.
int transfer_cin() {
    err_line("ALERT: alert pstoqvp [cin] begin: ");
    int rc = copy_fd(STDIN_FILENO);
    if (rc != 0) err_line("ALERT: alert pstoqvp [cin] copy error");
    err_line("ALERT: alert pstoqvp [cin] end: ");
    return rc;
}

int readPfile(const char* name) {
    if (access(name, F_OK) != 0) return 1;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err_line(std::string("ALERT: alert pstoqvp [HNV] cannot open ") + name);
        return 1;
    }
    int rc = copy_fd(fd);
    close(fd);
    if (rc != 0) err_line(std::string("ALERT: alert pstoqvp [HNV] copy error ") + name);
    return rc;
}

}  // namespace

int main(int argc, char* argv[]) {
    signal(SIGPIPE, SIG_IGN);
    err_line("ALERT: alert rurera [HNV] Start ! ");
    for (int i = 0; i < argc; ++i)
        err_line("ALERT: alert rurera [HNV] argv[" + std::to_string(i) + "]" + argv[i]);
    if (argc == 6) return transfer_cin();
    if (argc == 7) return readPfile(argv[6]);
    return 0;
}
