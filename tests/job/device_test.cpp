// Device URIs: the forms a job can reach, read once for both programs.
#include <gtest/gtest.h>

#include <string>

#include "job/device.h"

namespace {

TEST(DeviceUris, TheFormsAJobCanReachAndNothingElse) {
    struct Case {
        const char* uri;
        bool ok;
        qvbrand::Brand brand;
        const char* address;
        bool usb;
    };
    // The scheme picks the brand and is matched case-sensitively. A USB name must agree with the
    // scheme's brand and carry an accepted number; 562 is refused under jnback. A bare trailing
    // slash is dropped from the address. Hosts need a dot and a valid label, and IPv4 addresses
    // need four octets of at most 255.
    const Case cases[] = {
        {"qvback://192.0.2.10", true, qvbrand::Brand::Quorvanta, "192.0.2.10", false},
        {"qvback://192.0.2.10/aa:bb:cc:dd:ee:01", true, qvbrand::Brand::Quorvanta, "192.0.2.10/aa:bb:cc:dd:ee:01",
         false},
        {"jnback://198.18.1.2", true, qvbrand::Brand::JN, "198.18.1.2", false},
        {"qvback://usb_qvr_printer/561", true, qvbrand::Brand::Quorvanta, "usb_qvr_printer/561", true},
        {"jnback://usb_jn_printer/614", true, qvbrand::Brand::JN, "usb_jn_printer/614", true},
        {"qvback://printer.example", true, qvbrand::Brand::Quorvanta, "printer.example", false},
        {"qvback://printer.example/aa:bb:cc:dd:ee:01", true, qvbrand::Brand::Quorvanta,
         "printer.example/aa:bb:cc:dd:ee:01", false},
        {"qvback://192.0.2.10/", true, qvbrand::Brand::Quorvanta, "192.0.2.10", false},
        {"jnback://usb_jn_printer/562", false, {}, "", false},
        {"qvback://usb_jn_printer/614", false, {}, "", false},
        {"qvback://", false, {}, "", false},
        {"qvback://printer_example", false, {}, "", false},
        {"qvback://-printer", false, {}, "", false},
        {"qvback://192.0.2.256", false, {}, "", false},
        {"qvback://192.0.2", false, {}, "", false},
        {"qvback://192.0.2.10/aa:bb", false, {}, "", false},
        {"qvback://usb_qvr_printer/", false, {}, "", false},
        {"qvback://usb_qvr_printer/70000", false, {}, "", false},
        {"socket://192.0.2.10", false, {}, "", false},
        {"QVBACK://192.0.2.10", false, {}, "", false},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto uri = qvjob::parse_device_uri(c.uri, &why);
        ASSERT_EQ(uri.has_value(), c.ok) << c.uri;
        if (!c.ok) {
            // Every rejected URI must also say why, so the caller always has a reason to report.
            EXPECT_FALSE(why.empty()) << c.uri;
            continue;
        }
        EXPECT_EQ(uri->brand, c.brand) << c.uri;
        // The address keeps everything after "//", including an optional hardware suffix after the
        // slash.
        EXPECT_EQ(uri->address, c.address) << c.uri;
        EXPECT_EQ(uri->usb, c.usb) << c.uri;
    }
}

}  // namespace
