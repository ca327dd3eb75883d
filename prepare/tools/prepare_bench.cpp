// Times the preparation pipeline on a document: each stage's wall time, the
// whole pipeline's, and the time spent outside the programs it starts.
//
//   qv_prepare_bench <input.pdf> <work dir> <set>...
//
// Sets: even-reverse, reverse-all (every page, last first), enlarge200,
// enlarge300 (a 3 x 3 poster), topicture, shrink-ranges. Results go to
// standard output; the pipeline's log and the tools' chatter go to
// <work dir>/bench.log.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/command_runner.h"
#include "common/shell.h"
#include "prepare/prepare.h"

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Run {
    std::string command;
    double start, end;
};

std::vector<Run> g_runs;

// The stage a command belongs to; pdfinfo page counts belong to the stage
// whose runs follow them ("").
std::string stage_of(const std::string& c) {
    if (c.find("pdfimage") != std::string::npos) return "1 image conversion";
    if (c.find("grep 'Page size:'") != std::string::npos || c.find("grep 'Page rot:'") != std::string::npos)
        return "2 landscape detection";
    if (c.find("PDFSETTINGS") != std::string::npos) return "3 resolution";
    if (c.find("BeginPage") != std::string::npos || c.rfind("pdfunite ", 0) == 0) return "5 scaling";
    if (c.find("grep Pages:") != std::string::npos || c.find("| grep Page") != std::string::npos) return "";
    if (c.find('|') == std::string::npos && c.rfind("pdfinfo ", 0) == 0) return "0 document check";
    return "4 page selection";
}

OptionMap option_set(const std::string& name) {
    if (name == "even-reverse") return {{"page-set", "even"}, {"outputorder", "reverse"}};
    if (name == "reverse-all") return {{"page-set", "all"}, {"outputorder", "reverse"}};
    if (name == "enlarge300") return {{"qvsf", "300"}, {"pagesize.width", "595.000000"}, {"pagesize.length", "842.000000"}};
    if (name == "enlarge200") return {{"qvsf", "200"}, {"pagesize.width", "595.000000"}, {"pagesize.length", "842.000000"}};
    if (name == "topicture") return {{"topicture", "yes"}, {"colormodel", "Gray"}, {"duplex", "None"}};
    if (name == "shrink-ranges")
        return {{"page-ranges", "1-40,61-100"}, {"qvsf", "90"}, {"pagesize.width", "595.000000"},
                {"pagesize.length", "842.000000"}};
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s <input.pdf> <work dir> <set>...\n", argv[0]);
        return 2;
    }
    std::string input = argv[1], work = argv[2];
    // Results keep the real standard output; everything else goes to the log.
    FILE* results = fdopen(dup(STDOUT_FILENO), "w");
    int logfd = open((work + "/bench.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!results || logfd < 0) return 2;
    dup2(logfd, STDOUT_FILENO);
    dup2(logfd, STDERR_FILENO);
    close(logfd);

    qvcmd::set_command_runner(
        [](const qvcmd::Command& c) {
            double t0 = now();
            int rc = qvcmd::run_tool(c);
            g_runs.push_back({c.text(), t0, now()});
            return rc;
        },
        [](const qvcmd::Command& c) {
            double t0 = now();
            Captured out = qvcmd::capture_tool(c);
            g_runs.push_back({c.text(), t0, now()});
            return out;
        });

    for (int i = 3; i < argc; ++i) {
        std::string set = argv[i];
        std::string dir = work + "/" + set;
        std::string copy = "rm -rf " + shell_quote(dir) + " && mkdir -p " + shell_quote(dir) + " && cp " +
                           shell_quote(input) + " " + shell_quote(dir + "/42");
        if (std::system(copy.c_str()) != 0) return 1;
        // The tools run as the unprivileged account when we are root, as
        // in the backend: the job's directory is theirs.
        if (auto id = qvchild::tool_identity()) {
            if (chmod(work.c_str(), 0711) != 0 || chown(dir.c_str(), id->uid, id->gid) != 0 ||
                chown((dir + "/42").c_str(), id->uid, id->gid) != 0)
                return 1;
        }
        g_runs.clear();
        const JobSettings settings = read_job_settings(option_set(set));
        std::string path = dir + "/42";
        double t0 = now();
        // Each option set is a job of its own, with its own time budget.
        qvcmd::start_job_budget();
        prepare_document(settings, path);
        double total = now() - t0;

        double children = 0;
        std::map<std::string, std::pair<double, double>> span;  // stage -> first start, last end
        std::map<std::string, int> runs;
        std::string pending_start_stage;
        for (size_t k = 0; k < g_runs.size(); ++k) {
            const Run& r = g_runs[k];
            children += r.end - r.start;
            std::string stage = stage_of(r.command);
            for (size_t j = k; stage.empty() && j < g_runs.size(); ++j) stage = stage_of(g_runs[j].command);
            if (stage.empty()) stage = "4 page selection";
            auto it = span.find(stage);
            if (it == span.end())
                span[stage] = {r.start, r.end};
            else
                it->second.second = r.end;
            ++runs[stage];
        }
        fprintf(results, "set %-14s output %s\n", set.c_str(), path.substr(dir.size() + 1).c_str());
        for (const auto& [stage, s] : span)
            fprintf(results, "  stage %-22s %8.3f s  %4d commands\n", stage.c_str(), s.second - s.first, runs[stage]);
        double overhead = total - children;
        fprintf(results, "  pipeline total              %8.3f s  %4zu commands\n", total, g_runs.size());
        fprintf(results, "  child commands              %8.3f s\n", children);
        fprintf(results, "  own overhead                %8.4f s  (%.2f %%)\n", overhead,
                total > 0 ? 100.0 * overhead / total : 0.0);
        // A poster: its tile passes against the join of their pages, each
        // the wall time of whole processes.
        double tiles = 0, join = 0;
        int tile_runs = 0, join_runs = 0;
        for (const Run& r : g_runs) {
            if (r.command.find("BeginPage") != std::string::npos && set.rfind("enlarge", 0) == 0) {
                tiles += r.end - r.start;
                ++tile_runs;
            } else if (r.command.rfind("pdfunite ", 0) == 0) {
                join += r.end - r.start;
                ++join_runs;
            }
        }
        if (tile_runs > 0) {
            fprintf(results, "  poster tile passes          %8.3f s  %4d commands\n", tiles, tile_runs);
            fprintf(results, "  poster join                 %8.3f s  %4d commands\n", join, join_runs);
            fprintf(results, "  join / tile passes          %8.3f    (goal: below 1)\n", tiles > 0 ? join / tiles : 0.0);
        }
        fflush(results);
    }
    return 0;
}
