#include "usb_testbed.h"

#include <umockdev.h>

#include <cstdio>

namespace qvemu {
namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

// Device descriptor followed by the whole configuration, as sysfs'
// "descriptors" attribute holds them: one configuration, interface 0 of the
// printer class (7/1/2, bidirectional) with bulk OUT 0x01 and bulk IN 0x81.
std::string descriptors(uint16_t vendor, uint16_t product) {
    std::string d;
    d += "\x12\x01";
    put16(d, 0x0200);               // bcdUSB
    d += std::string("\x00\x00\x00\x40", 4);  // class, subclass, protocol, ep0 size
    put16(d, vendor);
    put16(d, product);
    put16(d, 0x0100);               // bcdDevice
    d += "\x01\x02\x03\x01";        // strings, one configuration
    const uint16_t total = 9 + 9 + 7 + 7;
    d += "\x09\x02";
    put16(d, total);
    d += std::string("\x01\x01\x00\xC0\x01", 5);
    d += std::string("\x09\x04\x00\x00\x02\x07\x01\x02\x00", 9);
    d += std::string("\x07\x05\x01\x02\x00\x02\x00", 7);
    d += std::string("\x07\x05\x81\x02\x00\x02\x00", 7);
    return d;
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer printer) {
    return static_cast<UsbPrinter*>(printer)->handle(client) ? TRUE : FALSE;
}

}  // namespace

UsbPrinterBed::UsbPrinterBed() : bed_(umockdev_testbed_new()) {}

UsbPrinterBed::~UsbPrinterBed() {
    if (!bed_) return;
    for (const std::string& node : attached_) umockdev_testbed_detach_ioctl(bed_, node.c_str(), nullptr);
    g_object_unref(bed_);
    for (UMockdevIoctlBase* handler : handlers_) g_object_unref(handler);
}

std::string UsbPrinterBed::root_dir() const {
    gchar* dir = umockdev_testbed_get_root_dir(bed_);
    std::string out = dir ? dir : "";
    g_free(dir);
    return out;
}

UsbPrinter* UsbPrinterBed::add_printer(uint16_t product_id, const Script& script, uint16_t vendor_id,
                                       std::string* why) {
    auto failed = [&](const std::string& what, GError* error) -> UsbPrinter* {
        if (why) *why = "umockdev: " + what + ": " + (error ? error->message : "unknown");
        g_clear_error(&error);
        return nullptr;
    };
    if (!bed_) return failed("no testbed", nullptr);
    const int index = static_cast<int>(printers_.size()) + 1;
    const int devnum = index + 1;  // 1 is the root hub's address
    char node[64];
    std::snprintf(node, sizeof node, "bus/usb/001/%03d", devnum);
    const std::string devnode = std::string("/dev/") + node;

    printers_.push_back(std::make_unique<UsbPrinter>(product_id, script, devnode));
    UsbPrinter& printer = *printers_.back();

    // The handler must be in place before the device shows up, or an early
    // open would meet a bare file.
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    handlers_.push_back(handler);
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), &printer);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed_, devnode.c_str(), handler, &error))
        return failed("cannot attach to " + devnode, error);
    attached_.push_back(devnode);

    char ids[64];
    std::snprintf(ids, sizeof ids, "%04x/%x/100", vendor_id, product_id);
    char vendor_hex[8], product_hex[8];
    std::snprintf(vendor_hex, sizeof vendor_hex, "%04x", vendor_id);
    std::snprintf(product_hex, sizeof product_hex, "%04x", product_id);
    char numbers[16];
    std::snprintf(numbers, sizeof numbers, "%03d", devnum);

    // libusb finds the device only with SUBSYSTEM, DEVTYPE and an explicit
    // DEVNAME in its uevent, bus and device numbers, and the binary
    // descriptors attribute.
    const std::string record =
        "P: /devices/usb1/1-" + std::to_string(index) + "\n" +
        "N: " + node + "\n" +
        "E: SUBSYSTEM=usb\n"
        "E: DEVTYPE=usb_device\n"
        "E: DRIVER=usb\n"
        "E: PRODUCT=" + ids + "\n" +
        "E: BUSNUM=001\n"
        "E: DEVNUM=" + numbers + "\n" +
        "E: DEVNAME=" + devnode + "\n" +
        "A: busnum=1\\n\n"
        "A: devnum=" + std::to_string(devnum) + "\\n\n" +
        "A: bConfigurationValue=1\\n\n"
        "A: speed=480\\n\n"
        "A: idVendor=" + vendor_hex + "\\n\n" +
        "A: idProduct=" + product_hex + "\\n\n" +
        "H: descriptors=" + hex(descriptors(vendor_id, product_id)) + "\n";
    if (!umockdev_testbed_add_from_string(bed_, record.c_str(), &error))
        return failed("cannot add " + devnode, error);
    return &printer;
}

}  // namespace qvemu
