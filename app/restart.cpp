#include "restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "common/io.h"
#include "common/unique_fd.h"

namespace qvapp {
namespace {

// The value of `name=` (unquoted digits) at `at` in `line`, or -1.
long number_at(const std::string& line, size_t at) {
    size_t end = at;
    while (end < line.size() && isdigit(static_cast<unsigned char>(line[end]))) ++end;
    if (end == at || end - at > 9) return -1;
    return std::strtol(line.substr(at, end - at).c_str(), nullptr, 10);
}

// Task ids are the printer's text; only what a file can safely hold on one
// line is kept.
bool plain_task_id(const std::string& id) {
    if (id.empty() || id.size() > 256) return false;
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

bool read_small_file(const std::string& path, size_t limit, std::string* out) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return false;
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > limit) return false;
    }
    *out = std::move(text);
    return true;
}

bool replace_file(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return false;
    if (!write_all(fd.get(), text.data(), text.size()) || fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string hold_interrupted_jobs(const std::string& state_text, std::vector<RestoredJob>* changed) {
    std::string out;
    out.reserve(state_text.size());
    int printer_id = 0;
    size_t start = 0;
    while (start < state_text.size()) {
        size_t end = state_text.find('\n', start);
        const bool has_newline = end != std::string::npos;
        std::string line = state_text.substr(start, has_newline ? end - start : std::string::npos);
        start = has_newline ? end + 1 : state_text.size();

        if (line.rfind("<Printer ", 0) == 0) {
            const size_t id = line.find(" id=");
            printer_id = id == std::string::npos ? 0 : static_cast<int>(number_at(line, id + 4));
        } else if (line.rfind("Job id=", 0) == 0) {
            // PAPPL writes the job's text values (name, user, file name)
            // before its numbers, so the last " state=" is the state.
            const long job_id = number_at(line, 7);
            const size_t state = line.rfind(" state=");
            if (job_id > 0 && state != std::string::npos) {
                const long value = number_at(line, state + 7);
                if (value == 3 || value == 5) {
                    line.replace(state + 7, 1, "4");
                    if (changed) changed->push_back({printer_id, static_cast<int>(job_id)});
                }
            }
        }
        out += line;
        if (has_newline) out += '\n';
    }
    return out;
}

std::vector<RestoredJob> hold_interrupted_jobs_in(const std::string& path) {
    std::vector<RestoredJob> changed;
    std::string text;
    if (!read_small_file(path, 64 * 1024 * 1024, &text)) return changed;
    std::string rewritten = hold_interrupted_jobs(text, &changed);
    if (!changed.empty() && !replace_file(path, rewritten)) changed.clear();
    return changed;
}

TaskJournal::TaskJournal(const std::string& directory, int printer_id, int job_id)
    : path_(directory + "/qvtask-" + std::to_string(printer_id) + "-" + std::to_string(job_id)) {}

std::string TaskJournal::read() const {
    std::string text;
    if (!read_small_file(path_, 1024, &text)) return "";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return plain_task_id(text) ? text : "";
}

bool TaskJournal::write(const std::string& task_id) const {
    if (!plain_task_id(task_id)) return false;
    return replace_file(path_, task_id + "\n");
}

void TaskJournal::remove() const { ::unlink(path_.c_str()); }

}  // namespace qvapp
