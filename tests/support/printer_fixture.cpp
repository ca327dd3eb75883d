/*
 * Holds at most one fake TCP printer at a time, replacing it on each start and filtering its
 * request record by code.
 */
#include "printer_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace qvtest {

std::vector<qvemu::Request> requests_with(const qvemu::PrinterCore& core, uint16_t code) {
    std::vector<qvemu::Request> out;
    for (const qvemu::Request& r : core.requests())
        if (r.code == code) out.push_back(r);
    return out;
}

void PrinterFixture::start(const qvemu::Script& script, const qvemu::TcpOptions& options) {
    // Stopping first means the old printer is gone before the new one is created.
    stop();
    printer_ = std::make_unique<qvemu::TcpPrinter>(script, options);
    std::string why;
    ASSERT_TRUE(printer_->start(&why)) << why;
}

void PrinterFixture::stop() {
    if (printer_) printer_->stop();
    printer_.reset();
}

std::vector<qvemu::Request> PrinterFixture::requests_with(uint16_t code) const {
    // Empty when no printer has been started or it was stopped.
    return printer_ ? qvtest::requests_with(printer_->core(), code) : std::vector<qvemu::Request>{};
}

}  // namespace qvtest
