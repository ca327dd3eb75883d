// Guards against faults of the PAPPL that Debian ships (1.3.1). In
// papplPrinterCreate:
// - a printer created while the server runs (by the command line, the web
//   page or autoadd) is given "printer-id" 0 in its attributes before its
//   real id is assigned; clients that use the id (the command line's
//   "delete") then fail;
// - Identify-Printer is always listed in "operations-supported", and these
//   printers have no way to identify themselves.
// Its JPEG and PNG filters end a job they cannot rasterise with no reason
// the user sees (see image_jobs.h). And libcups makes PAPPL's domain socket
// open to every local user (mode 0777), which PAPPL then trusts without
// asking; it is made closed from the start instead (see admin.h).
// PAPPL calls papplPrinterCreate and the libcups functions that build the
// attributes through the dynamic linker, so the program's own definitions
// below come first: while a printer is being created they give the
// attribute its real id and leave the operation out; at every other time
// they change nothing.
#include <dlfcn.h>
#include <pappl/pappl.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "admin.h"
#include "image_jobs.h"

namespace {

std::mutex g_creating;
thread_local pappl_system_t* t_system = nullptr;

template <typename Fn>
Fn next_definition(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

pappl_printer_t* papplPrinterCreate(pappl_system_t* system, int printer_id, const char* printer_name,
                                    const char* driver_name, const char* device_id, const char* device_uri) {
    using Fn = pappl_printer_t* (*)(pappl_system_t*, int, const char*, const char*, const char*, const char*);
    static const Fn real = next_definition<Fn>("papplPrinterCreate");
    if (!real) return nullptr;
    // One creation at a time, so the next id read below is the one the
    // new printer gets.
    std::lock_guard<std::mutex> lock(g_creating);
    t_system = system;
    pappl_printer_t* printer = real(system, printer_id, printer_name, driver_name, device_id, device_uri);
    t_system = nullptr;
    return printer;
}

ipp_attribute_t* ippAddInteger(ipp_t* ipp, ipp_tag_t group, ipp_tag_t value_tag, const char* name, int value) {
    using Fn = ipp_attribute_t* (*)(ipp_t*, ipp_tag_t, ipp_tag_t, const char*, int);
    static const Fn real = next_definition<Fn>("ippAddInteger");
    if (t_system && value == 0 && name && std::strcmp(name, "printer-id") == 0)
        value = papplSystemGetNextPrinterID(t_system);
    return real(ipp, group, value_tag, name, value);
}

ipp_attribute_t* ippAddIntegers(ipp_t* ipp, ipp_tag_t group, ipp_tag_t value_tag, const char* name, int num_values,
                                const int* values) {
    using Fn = ipp_attribute_t* (*)(ipp_t*, ipp_tag_t, ipp_tag_t, const char*, int, const int*);
    static const Fn real = next_definition<Fn>("ippAddIntegers");
    if (t_system && name && values && num_values > 0 && std::strcmp(name, "operations-supported") == 0) {
        std::vector<int> kept;
        for (int i = 0; i < num_values; ++i)
            if (values[i] != IPP_OP_IDENTIFY_PRINTER) kept.push_back(values[i]);
        return real(ipp, group, value_tag, name, static_cast<int>(kept.size()), kept.data());
    }
    return real(ipp, group, value_tag, name, num_values, values);
}

}  // extern "C"

// PAPPL registers its image filters by address through the dynamic
// linker; these names are the library's own (it exports them without
// declaring them), so it registers these wrappers instead.
extern "C" bool _papplJobFilterJPEG(pappl_job_t* job, pappl_device_t* device, void* data) {
    static const qvapp::ImageFilter real = next_definition<qvapp::ImageFilter>("_papplJobFilterJPEG");
    return qvapp::run_image_filter(real, true, job, device, data);
}

extern "C" bool _papplJobFilterPNG(pappl_job_t* job, pappl_device_t* device, void* data) {
    static const qvapp::ImageFilter real = next_definition<qvapp::ImageFilter>("_papplJobFilterPNG");
    return qvapp::run_image_filter(real, false, job, device, data);
}

extern "C" int httpAddrListen(http_addr_t* addr, int port) {
    using Fn = int (*)(http_addr_t*, int);
    static const Fn real = next_definition<Fn>("httpAddrListen");
    if (addr && httpAddrFamily(addr) == AF_LOCAL) {
        const int fd = qvapp::listen_restricted(addr->un.sun_path);
        if (fd != -2) return fd;
    }
    return real(addr, port);
}
