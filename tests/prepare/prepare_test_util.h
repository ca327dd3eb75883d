#pragma once
// Shared by the preparation tests: a recorder that stands in for the shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/command_runner.h"
#include "process.h"

namespace preptest {

// The tools run as the unprivileged account when the tests run as root; as
// in the backend, the job's directory is theirs.
inline void give_to_tools(const std::string& dir) {
    if (auto tools = qvchild::tool_identity()) {
        ASSERT_EQ(0, chown(dir.c_str(), tools->uid, tools->gid)) << dir;
    }
}

// Standard output of a shell command the test itself writes (the tools'
// own checks of a result: pdfinfo, pdftotext, pdftoppm).
inline std::string sh_out(const std::string& command) {
    qvtest::ProcSpec spec;
    spec.exe = "/bin/sh";
    spec.argv = {"sh", "-c", command};
    spec.timeout_s = 120;
    return qvtest::run(spec).out;
}

// Records every command instead of running it. A "run" command gets its
// Ghostscript (or pdfunite) output file created (so the joins see their inputs); a
// "capture" command answers like pdfinfo (| grep) for the configured
// document. A "run" command that contains `fail_on` exits with status 1 and
// writes nothing; the document check ("pdfinfo FILE" alone) ends with
// `check_status`, every other capture with `capture_status`.
class Recorder {
public:
    long pages = -1;            // "Pages:" answer; -1: pdfinfo prints nothing
    std::string size = "595 x 842";  // "Page size:" answer, and every page's
    int rot = 0;                     // "Page rot:" answer, and every page's
    std::vector<std::string> page_sizes;  // page k's size when given ("" = size)
    std::vector<std::string> commands;
    std::vector<qvcmd::Command> seen;  // the same commands, as values
    std::string fail_on;
    int capture_status = 0;  // raw wait status of every capture
    int check_status = 0;    // raw wait status of the document check

    Recorder() {
        qvcmd::set_command_runner(
            [this](const qvcmd::Command& command) {
                const std::string& c = command.text();
                commands.push_back("run " + c);
                seen.push_back(command);
                if (!fail_on.empty() && c.find(fail_on) != std::string::npos) return 1 << 8;
                create_output(c);
                return 0;
            },
            [this](const qvcmd::Command& command) -> Captured {
                const std::string& c = command.text();
                commands.push_back("capture " + c);
                seen.push_back(command);
                const std::string per_page = " | grep Page";
                if (c.rfind("pdfinfo -f ", 0) == 0 && c.size() > per_page.size() &&
                    c.compare(c.size() - per_page.size(), per_page.size(), per_page) == 0)
                    return Captured(page_lines(atol(c.c_str() + 11)), capture_status);
                if (c.find("grep Pages:") != std::string::npos && pages >= 0)
                    return Captured("Pages:          " + std::to_string(pages) + "\n", capture_status);
                if (c.find("grep 'Page size:'") != std::string::npos)
                    return Captured("Page size:      " + size + " pts\n", capture_status);
                if (c.find("grep 'Page rot:'") != std::string::npos)
                    return Captured("Page rot:       " + std::to_string(rot) + "\n", capture_status);
                if (c.find('|') == std::string::npos) return Captured("", check_status);
                return Captured("", capture_status);
            });
    }
    ~Recorder() { qvcmd::set_command_runner(nullptr, nullptr); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

private:
    // "pdfinfo -f FIRST -l N": the count, then each page's size and turn.
    std::string page_lines(long first) const {
        if (pages < 0) return "";
        std::string out = "Pages:          " + std::to_string(pages) + "\n";
        for (long p = first; p <= pages; ++p) {
            const std::string& own = static_cast<size_t>(p) <= page_sizes.size() ? page_sizes[p - 1] : "";
            char head[32];
            snprintf(head, sizeof head, "Page %4ld ", p);
            out += std::string(head) + "size:  " + (own.empty() ? size : own) + " pts\n";
            out += std::string(head) + "rot:   " + std::to_string(rot) + "\n";
        }
        return out;
    }
    static void create_output(const std::string& c) {
        // pdfunite: the last word is the output.
        if (c.rfind("pdfunite ", 0) == 0) {
            const std::string file = c.substr(c.rfind(' ') + 1);
            if (file.find('\'') == std::string::npos) qvtest::write_file(file, "x");
            return;
        }
        for (const std::string key : {" -o ", "-sOutputFile="}) {
            size_t at = c.find(key);
            if (at == std::string::npos) continue;
            at += key.size();
            std::string file = c.substr(at, c.find(' ', at) - at);
            if (file.find('%') == std::string::npos && file.find('\'') == std::string::npos)
                qvtest::write_file(file, "x");
        }
    }
};

}  // namespace preptest
