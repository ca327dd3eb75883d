#pragma once
// Putting fake printers on an emulated bus: a umockdev testbed with one sysfs
// record, descriptor set and device node per printer, whose ioctls the
// printer (usb_device.h) answers.
//
// Programs reach the devices through umockdev's preload library: a child
// started with preload_env() (it inherits UMOCKDEV_DIR), or this process
// itself after run_under_preload(). The ioctls are answered on umockdev's own
// worker thread of this process.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "usb_device.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace qvemu {

// A umockdev testbed holding the fake printers. Creating it sets UMOCKDEV_DIR
// in this process's environment; destroying it removes the testbed.
class UsbPrinterBed {
public:
    UsbPrinterBed();
    ~UsbPrinterBed();
    UsbPrinterBed(const UsbPrinterBed&) = delete;
    UsbPrinterBed& operator=(const UsbPrinterBed&) = delete;

    bool ok() const { return bed_ != nullptr; }
    // Plugs in a printer with this product id, answering as `script` says.
    // Null (with the reason in *why) when umockdev refuses.
    UsbPrinter* add_printer(uint16_t product_id, const Script& script = Script{},
                            uint16_t vendor_id = kUsbVendor, std::string* why = nullptr);
    std::string root_dir() const;

private:
    UMockdevTestbed* bed_ = nullptr;
    std::vector<std::unique_ptr<UsbPrinter>> printers_;
    std::vector<UMockdevIoctlBase*> handlers_;
    std::vector<std::string> attached_;
};

// The umockdev preload library (absolute path), or "" when it is missing.
std::string preload_library();
// True when the preload library is mapped into this process.
bool preload_active();
// The environment a child needs to see the testbed instead of the host:
// LD_PRELOAD and the sanitizer's consent to a preload ahead of it.
// UMOCKDEV_DIR comes from this process's environment.
std::map<std::string, std::string> preload_env();
// Makes sure this process runs with the preload, re-executing itself once
// with preload_env() when needed. Returns false (with the reason) when the
// preload cannot be had; the caller must then not touch libusb at all.
bool run_under_preload(std::string* why);

}  // namespace qvemu
