#pragma once
// Shared by the preparation tests: a recorder that stands in for the shell.
#include <string>
#include <vector>

#include "command_runner.h"
#include "process.h"

namespace preptest {

// Records every command instead of running it. A "run" command gets its
// Ghostscript output file created (so the joins see their inputs); a
// "capture" command answers like pdfinfo | grep for the configured document.
class Recorder {
public:
    long pages = -1;            // "Pages:" answer; -1: pdfinfo prints nothing
    std::string size = "595 x 842";  // "Page size:" answer
    std::vector<std::string> commands;

    Recorder() {
        qvprep::set_command_runner(
            [this](const std::string& c) {
                commands.push_back("run " + c);
                create_output(c);
                return 0;
            },
            [this](const std::string& c) -> std::string {
                commands.push_back("capture " + c);
                if (c.find("grep Pages:") != std::string::npos && pages >= 0)
                    return "Pages:          " + std::to_string(pages) + "\n";
                if (c.find("grep 'Page size:'") != std::string::npos)
                    return "Page size:      " + size + " pts\n";
                return "";
            });
    }
    ~Recorder() { qvprep::set_command_runner(nullptr, nullptr); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

private:
    static void create_output(const std::string& c) {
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
