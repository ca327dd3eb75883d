#pragma once
// The fake printer on TCP as a test's member: started with a script,
// stopped with the test, and its record read by request code.
#include <cstdint>
#include <memory>
#include <vector>

#include "printer_core.h"
#include "tcp_printer.h"

namespace qvtest {

// The requests in `core`'s record with this code, in order.
std::vector<qvemu::Request> requests_with(const qvemu::PrinterCore& core, uint16_t code);

class PrinterFixture {
public:
    PrinterFixture() = default;
    ~PrinterFixture() { stop(); }
    PrinterFixture(const PrinterFixture&) = delete;
    PrinterFixture& operator=(const PrinterFixture&) = delete;

    // Stops the printer before and starts a new one answering as `script`
    // says (127.0.0.1:16002 unless `options` say otherwise). A printer that
    // cannot listen fails the test (fatally: wrap in ASSERT_NO_FATAL_FAILURE
    // where the caller must stop too).
    void start(const qvemu::Script& script, const qvemu::TcpOptions& options = qvemu::TcpOptions{});
    // Stops and forgets the printer: nothing listens any more. Idempotent.
    void stop();

    explicit operator bool() const { return printer_ != nullptr; }
    qvemu::TcpPrinter* operator->() const { return printer_.get(); }
    qvemu::TcpPrinter& operator*() const { return *printer_; }

    std::vector<qvemu::Request> requests_with(uint16_t code) const;

private:
    std::unique_ptr<qvemu::TcpPrinter> printer_;
};

}  // namespace qvtest
