/*
 * Rewrites PAPPL's saved state so that jobs a stop left pending or processing come back held, and
 * keeps a small task-id file for each job. hold_interrupted_jobs walks the state text line by line
 * and remembers the id from the latest "<Printer " line, so each changed "Job " line is reported
 * with the printer it sits under. options_of finds each name=value span, so only the state value's
 * text is replaced and every other byte of the line is kept. The state-file rewrite and
 * TaskJournal share read_small_file, which bounds what is read, and replace_file, which writes a
 * sibling ".new" file, flushes it and renames it over the target.
 */
#include "restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "common/io.h"
#include "common/unique_fd.h"

namespace qvapp {
namespace {

// One "name=value" of a line PAPPL wrote with its option writer: the value
// bare, or in double or single quotes with backslash escapes. The span is
// the value's text inside any quotes.
struct Option {
    std::string name;
    size_t begin = 0, end = 0;
};

// Scans from `at` and records each name=value. A backslash advances two characters, so an escaped
// quote or space does not end the value, and std::min clamps the span when a trailing backslash
// steps past the end. Example: for `id=7 state="5"` from 0, id spans [3,4) and state spans
// [12,13), inside the quotes.
std::vector<Option> options_of(const std::string& line, size_t at) {
    std::vector<Option> found;
    const size_t n = line.size();
    while (at < n) {
        while (at < n && isspace(static_cast<unsigned char>(line[at]))) ++at;
        if (at >= n) break;
        Option option;
        while (at < n && line[at] != '=' && !isspace(static_cast<unsigned char>(line[at]))) option.name += line[at++];
        if (at >= n || line[at] != '=') continue;  // a bare word: not an option
        ++at;
        if (at < n && (line[at] == '"' || line[at] == '\'')) {
            const char quote = line[at++];
            option.begin = at;
            while (at < n && line[at] != quote) at += line[at] == '\\' ? 2 : 1;
            option.end = std::min(at, n);
            // Steps over the closing quote; with an unterminated quote `at` passes n, which the
            // outer `at < n` test tolerates.
            ++at;
        } else {
            option.begin = at;
            while (at < n && !isspace(static_cast<unsigned char>(line[at]))) at += line[at] == '\\' ? 2 : 1;
            option.end = std::min(at, n);
        }
        found.push_back(option);
    }
    return found;
}

// The option's value as a small decimal number, or -1.
long number_of(const std::string& line, const Option& option) {
    const std::string text = line.substr(option.begin, option.end - option.begin);
    // Only unsigned digits, nine at most, so strtol cannot overflow and the result fits the int
    // casts callers make; a sign, space or empty value gives -1.
    if (text.empty() || text.size() > 9) return -1;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return -1;
    return std::strtol(text.c_str(), nullptr, 10);
}

// The first option of a repeated name wins.
const Option* find_option(const std::vector<Option>& options, const char* name) {
    for (const auto& option : options)
        if (option.name == name) return &option;
    return nullptr;
}

// Task ids are the printer's text; only what a file can safely hold on one
// line is kept.
bool plain_task_id(const std::string& id) {
    // Rejects empty ids, ids over 256 bytes and any control byte including newline, so the journal
    // stays one line that read() can strip a single newline from.
    if (id.empty() || id.size() > 256) return false;
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// Reads in 8 KiB chunks and retries reads a signal interrupted; O_NOFOLLOW refuses a symbolic link
// at the path. On an open or read error, or once the text passes `limit`, it returns false and
// *out is left untouched.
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
    // The data is flushed before the rename, so the target holds either the old text or the
    // complete new text. release() hands the descriptor to close so its error is seen and UniqueFd
    // does not close it again.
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

// Copies every line unchanged except the state of a Job line with a positive id and state 3 or 5;
// a last line without a newline stays without one. printer_id becomes 0 for a Printer line without
// an id and -1 when the id is not plain digits.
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
            // 9 and 4 are the lengths of "<Printer " and "Job ", so parsing starts after the
            // keyword.
            const auto options = options_of(line, 9);
            const Option* id = find_option(options, "id");
            printer_id = id ? static_cast<int>(number_of(line, *id)) : 0;
        } else if (line.rfind("Job ", 0) == 0) {
            const auto options = options_of(line, 4);
            const Option* id = find_option(options, "id");
            const Option* state = find_option(options, "state");
            const long job_id = id ? number_of(line, *id) : -1;
            const long value = state ? number_of(line, *state) : -1;
            if (job_id > 0 && (value == 3 || value == 5)) {
                // Only the span inside any quotes is replaced: `state="5"` becomes `state="4"` and
                // `state=3` becomes `state=4`.
                line.replace(state->begin, state->end - state->begin, "4");
                if (changed) changed->push_back({printer_id, static_cast<int>(job_id)});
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
    // The 64 MiB bound reads the file whole; an unreadable or larger file yields no jobs and is
    // not touched.
    if (!read_small_file(path, 64 * 1024 * 1024, &text)) return changed;
    std::string rewritten = hold_interrupted_jobs(text, &changed);
    // The file is rewritten only when a job changed. If the replacement fails, the list is cleared
    // so that no caller treats as held a job the file still shows pending or processing.
    if (!changed.empty() && !replace_file(path, rewritten)) changed.clear();
    return changed;
}

TaskJournal::TaskJournal(const std::string& directory, int printer_id, int job_id)
    : path_(directory + "/qvtask-" + std::to_string(printer_id) + "-" + std::to_string(job_id)) {}

std::string TaskJournal::read() const {
    std::string text;
    // Missing, unreadable or over-1024-byte journals read as "", the same as a job with no
    // recorded task.
    if (!read_small_file(path_, 1024, &text)) return "";
    // Strips the newline write() appends; text failing plain_task_id also reads as "".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return plain_task_id(text) ? text : "";
}

bool TaskJournal::write(const std::string& task_id) const {
    if (!plain_task_id(task_id)) return false;
    return replace_file(path_, task_id + "\n");
}

// The unlink result is ignored, so removing a journal that does not exist is harmless.
void TaskJournal::remove() const { ::unlink(path_.c_str()); }

}  // namespace qvapp
