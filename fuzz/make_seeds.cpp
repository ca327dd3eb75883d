// Writes seed inputs made by the fake printer: its answer frames to every
// request (TCP stream and USB transfer), their JSON texts, and discovery
// replies. Usage: fuzz_make_seeds CORPUS_DIR (the target directories must
// exist).
#include <cstdio>
#include <string>
#include <vector>

#include "printer_core.h"

namespace {

bool write_seed(const std::string& dir, const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The fake printer's answer to one request, frame and all.
std::string answer(qvemu::Script script, uint16_t code, const std::string& json) {
    // A fresh core per request, so no state carries over from one case to the next.
    qvemu::PrinterCore core(std::move(script));
    // The request is framed the way the client frames it, so the core parses it like real traffic.
    std::string request = qvemu::encode_frame(code, json), out;
    core.feed(reinterpret_cast<const uint8_t*>(request.data()), request.size(), out);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // The same task id serves the state query and the cancel cases.
    const std::string task = "{\"TaskId\":\"15\"}";
    struct Case {
        const char* name;
        qvemu::Script script;
        uint16_t code;
        std::string json;
    };
    // Each script changes one aspect of the printer's behaviour; the Case entries below take
    // copies of them.
    qvemu::Script plain, refusing, error_state, oversized, zero_byte, cannot;
    refusing.refuse[qvemu::kCodePrint] = {3, "printer busy"};
    error_state.states = {"ERROR"};
    error_state.error_cause = "paper jam";
    oversized.oversized_codes = {qvemu::kCodeTaskState};
    oversized.oversized_length = 1000;
    zero_byte.zero_byte_codes = {qvemu::kCodeTaskState};
    cannot.can_do_task = {0};
    const std::vector<Case> cases = {
        {"config", plain, qvemu::kCodeConfig, "{\"Keywords\":\"all\"}"},
        {"machine_state", plain, qvemu::kCodeMachineState, "{\"Keywords\":\"all\",\"CheckMachineState\":true}"},
        {"machine_busy", cannot, qvemu::kCodeMachineState, "{\"Keywords\":\"all\",\"CheckMachineState\":true}"},
        {"print", plain, qvemu::kCodePrint, "{\"Copies\":1}"},
        {"print_refused", refusing, qvemu::kCodePrint, "{\"Copies\":1}"},
        {"task_state", plain, qvemu::kCodeTaskState, task},
        {"task_error", error_state, qvemu::kCodeTaskState, task},
        {"task_padded", oversized, qvemu::kCodeTaskState, task},
        {"task_zero_byte", zero_byte, qvemu::kCodeTaskState, task},
        {"cancel", plain, qvemu::kCodeCancel, task},
        {"unknown_code", plain, 77, "{}"},
    };
    std::string stream;
    int failures = 0;
    for (const auto& c : cases) {
        std::string frame = answer(c.script, c.code, c.json);
        stream += frame;
        // The JSON sits between the 12-byte header and the 2-byte trailer; a 40-byte frame gives
        // substr(12, 26). A frame shorter than 14 bytes gives an empty seed.
        std::string json = frame.size() >= 14 ? frame.substr(12, frame.size() - 14) : "";
        // Each failed write adds 1, so the exit status reports any seed that could not be written.
        failures += !write_seed(dir + "/tcp_frame", c.name, frame);
        // The same bytes seed both transports, since the answer frame is identical on each.
        failures += !write_seed(dir + "/usb_frame", c.name, frame);
        failures += !write_seed(dir + "/responses", c.name, json);
    }
    // All the answers back to back seed the reader that loops over a whole connection.
    failures += !write_seed(dir + "/tcp_frame", "whole_job", stream);
    // The first byte picks the brand in the discovery target: bit 0 clear is Quorvanta, set is JN.
    const std::vector<std::pair<const char*, std::string>> replies = {
        {"full", std::string(1, '\0') + "Quorvanta.HTZ-K582PRW.00:1b:2c:3d:4e:5f"},
        {"no_mac", std::string(1, '\0') + "Quorvanta.HTZ-K582PRW"},
        {"jn", std::string(1, '\1') + "JN.JN-M7.aa-bb-cc-dd-ee-ff.extra"},
        {"zero_inside", std::string(1, '\0') + std::string("Quorvanta.A\0B.cc", 16)},
    };
    for (const auto& [name, bytes] : replies) failures += !write_seed(dir + "/discovery", name, bytes);
    // 0 only when every seed was written, otherwise 1; the usage error above returns 2.
    return failures == 0 ? 0 : 1;
}
