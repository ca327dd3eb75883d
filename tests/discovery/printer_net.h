#pragma once
// A fake printer in a network namespace of its own, joined to the test's
// private namespace by a veth pair: the discovery and wake-up tests run the
// real backend against it without any packet reaching the host's network.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "namespaces.h"
#include "output.h"
#include "process.h"

namespace qvtest {

inline const char* const kUnshare = "/usr/bin/unshare";
inline const char* const kNsenter = "/usr/bin/nsenter";

inline std::string subnet(int net) { return "198.18." + std::to_string(net) + "."; }

inline bool link_up(const std::string& name, double timeout_s) {
    const double end = qvtest::now_s() + timeout_s;
    while (qvtest::now_s() < end) {
        if (sh("ip -o link show " + name + " | grep -q LOWER_UP") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One fake printer in a network namespace of its own, on network `net`
// (198.18.net.0/24: the backend side is .1, the printer .2), joined to the
// test's namespace by the veth pair qvb<net>/qvp<net>. Everything goes when
// the object goes: the printer is killed, its namespace and the pair with it.
class PrinterNet {
public:
    // `program` (the discovery responder unless given) is ready once
    // `ready` shows on its standard error.
    PrinterNet(int net, std::vector<std::string> emulator_args, const std::string& program = QVDISCOVERY_EMU_PATH,
               std::string ready = "listening on")
        : net_(net), ready_(std::move(ready)) {
        std::vector<std::string> argv = {"unshare", "--net", "--", program};
        argv.insert(argv.end(), emulator_args.begin(), emulator_args.end());
        qvtest::ProcSpec spec;
        spec.exe = kUnshare;
        spec.argv = argv;
        spec.timeout_s = 120;
        started_ = printer_.start(spec);
    }
    ~PrinterNet() {
        sh("ip link del " + backend_link() + " 2>/dev/null");
        // The Child kills the printer; its namespace dies with it.
    }
    PrinterNet(const PrinterNet&) = delete;
    PrinterNet& operator=(const PrinterNet&) = delete;

    // Wires the network; false with the reason when any step fails.
    // `first_addresses` go onto our side of the link before its own address,
    // so that the printer's network is not the link's first.
    bool connect(std::string* why, const std::vector<std::string>& first_addresses = {}) {
        if (!started_ || !printer_.wait_for_err(ready_, 10)) {
            *why = "fake printer did not start: " + printer_.err_so_far();
            return false;
        }
        const std::string pid = std::to_string(printer_.pid());
        const std::string ours = backend_link(), theirs = "qvp" + std::to_string(net_);
        if (sh("ip link add " + ours + " type veth peer name " + theirs + " netns " + pid) != 0) {
            *why = "creating the link of network " + std::to_string(net_) + " failed";
            return false;
        }
        for (const std::string& address : first_addresses) {
            if (sh("ip addr add " + address + " brd + dev " + ours) != 0) {
                *why = "adding " + address + " failed";
                return false;
            }
        }
        if (sh("ip addr add " + backend_ip() + "/24 brd + dev " + ours) != 0 ||
            sh("ip link set " + ours + " up") != 0 ||
            sh(std::string(kNsenter) + " -t " + pid + " -n sh -c 'ip addr add " + printer_ip() +
               "/24 brd + dev " + theirs + " && ip link set " + theirs + " up'") != 0) {
            *why = "wiring network " + std::to_string(net_) + " failed";
            return false;
        }
        if (!link_up(ours, 5)) {
            *why = ours + " has no carrier";
            return false;
        }
        return true;
    }

    std::string backend_link() const { return "qvb" + std::to_string(net_); }
    std::string backend_ip() const { return subnet(net_) + "1"; }
    std::string printer_ip() const { return subnet(net_) + "2"; }
    // The printer's log: one "probe from ..." line per probe it received.
    std::string log() const { return printer_.err_so_far(); }
    std::vector<std::string> probes() const { return qvtest::lines_with(log(), "probe from"); }

private:
    int net_;
    std::string ready_;
    qvtest::Child printer_;
    bool started_ = false;
};

}  // namespace qvtest
