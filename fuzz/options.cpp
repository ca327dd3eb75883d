// The job's settings from outside: the input holds, separated by zero
// bytes, the job's option text (the scheduler's argv[5]), a PPD file, the
// job title and the copy count. They go through init() as the backend runs
// it, then into the job ticket and the preparation commands (with the
// command runner replaced, so nothing runs). The ticket must stay one valid
// JSON object and no command may carry text the shell would act on.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "fuzz_support.h"
#include "backend/job_options.h"
#include "prepare/prepare.h"

using qvfuzz::require;

namespace {

const char kPdfinfo[] = "Pages:          3\nPage size:      595.276 x 841.89 pts (A4)\n";

std::string ppd_path() {
    static const std::string path = "/tmp/qvfuzz-options-" + std::to_string(getpid()) + ".ppd";
    return path;
}

std::vector<std::string>& commands() {
    static std::vector<std::string> list;
    return list;
}

void record(const std::string& command) {
    commands().push_back(command);
    std::string hazard = qvfuzz::shell_hazard(command);
    require(hazard.empty(), "command line with text the shell acts on", command + "\nat: " + hazard);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("PPD", ppd_path().c_str(), 1);
    setenv("DEVICE_URI", "qvback://127.0.0.1", 1);
    qvcmd::set_command_runner(
        [](const qvcmd::Command& c) {
            record(c.text());
            return 0;
        },
        [](const qvcmd::Command& c) {
            record(c.text());
            return std::string(kPdfinfo);
        });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts = qvfuzz::split_input(data, size, 4);
    {
        FILE* f = std::fopen(ppd_path().c_str(), "w");
        if (!f) return 0;
        std::fwrite(parts[1].data(), 1, parts[1].size(), f);
        std::fclose(f);
    }
    std::string id = "7", user = "alice";
    std::vector<char*> argv = {const_cast<char*>("qvback"), id.data(), user.data(), parts[2].data(),
                               parts[3].data(), parts[0].data(), nullptr};
    OptionMap options;
    require(init(options, argv.data()) == 0, "no device URI although one is set");

    qvfuzz::MemoryClient client;
    std::string ticket;
    const JobSettings settings = read_job_settings(options);
    client.get_print_json_args(settings, ticket, "/tmp/qvback/7/7");
    require(qvfuzz::is_json_object(ticket), "job ticket is not a JSON object", ticket);

    commands().clear();
    std::string path = "/tmp/qvback/7/7";
    prepare_document(settings, path);
    return 0;
}
