// The printer application's pieces: IPP attributes to the Option map, device
// entries from discovery, server options, printer-state reasons from error
// causes and the TIFF writer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <tiffio.h>

#include <memory>
#include <string>
#include <vector>

#include "devices.h"
#include "ipp_options.h"
#include "fixtures.h"
#include "namespaces.h"
#include "page_count.h"
#include "printer_core.h"
#include "printer_reasons.h"
#include "process.h"
#include "server.h"
#include "tcp_printer.h"
#include "tiff_pages.h"

namespace {

using qvapp::IppJob;

// A job that sets only its id, name, user, device address and A4 media must map to exactly this
// table. The page size is in points from hundredths of a millimetre: 21000 is 210 mm, and 210 /
// 25.4 × 72 gives 595.275574; 29700 gives 841.889771 the same way.
TEST(IppOptions, DefaultsAreThePpdDefaults) {
    IppJob job;
    job.id = 7;
    job.name = "report";
    job.user = "alice";
    job.device_address = "192.0.2.10/aa:bb:cc:dd:ee:01";
    job.media = "iso_a4_210x297mm";
    job.media_width = 21000;
    job.media_length = 29700;
    OptionMap o = qvapp::option_map(job);
    const OptionMap expected = {
        {"uri", "192.0.2.10/aa:bb:cc:dd:ee:01"},
        {"print_id", "7"},
        {"print_user", "alice"},
        {"print_job", "report"},
        {"print_copies", "1"},
        {"topicture", "no"},
        {"qvsf", "None"},
        {"tonersave", "Off"},
        {"binding", "none"},
        {"resolution", "600dpi"},
        {"colormodel", "RGB"},
        {"duplex", "None"},
        {"inputslot", "Auto"},
        {"autopaper", "yes"},
        {"collate", "false"},
        {"pagesize", "A4"},
        {"pageregion", "A4"},
        {"pagesize.width", "595.275574"},
        {"pagesize.length", "841.889771"},
    };
    // The whole map is compared, so a key that option_map starts emitting for a default job fails
    // here until it is added to the table.
    EXPECT_EQ(o, expected);
}

// One row of the mapping table: `set` changes a default IppJob, and the map must then hold `value`
// under `key`, or must lack `key` when `value` is nullptr.
struct MappingCase {
    const char* what;
    void (*set)(IppJob&);
    const char* key;
    const char* value;  // nullptr: key absent
};

// Some rows pin rules rather than a plain copy: copies of 0 become 1, a PWG size without a short
// name keeps its PWG name, page ranges are dropped for a TIFF job, and 1-up emits no number-up
// key.
TEST(IppOptions, EachAttributeLandsOnItsKey) {
    const MappingCase cases[] = {
        {"copies", [](IppJob& j) { j.copies = 3; }, "print_copies", "3"},
        {"copies below one", [](IppJob& j) { j.copies = 0; }, "print_copies", "1"},
        {"long edge", [](IppJob& j) { j.sides = "two-sided-long-edge"; }, "duplex", "DuplexNoTumble"},
        {"short edge", [](IppJob& j) { j.sides = "two-sided-short-edge"; }, "duplex", "DuplexTumble"},
        {"monochrome", [](IppJob& j) { j.color_mode = "monochrome"; }, "colormodel", "Gray"},
        {"auto-monochrome", [](IppJob& j) { j.color_mode = "auto-monochrome"; }, "colormodel", "Gray"},
        {"colour", [](IppJob& j) { j.color_mode = "color"; }, "colormodel", "RGB"},
        {"a3", [](IppJob& j) { j.media = "iso_a3_297x420mm"; }, "pagesize", "A3"},
        {"b5", [](IppJob& j) { j.media = "jis_b5_182x257mm"; }, "pagesize", "B5"},
        {"16k", [](IppJob& j) { j.media = "om_16k_195x270mm"; }, "pagesize", "16K"},
        {"letter", [](IppJob& j) { j.media = "na_letter_8.5x11in"; }, "pagesize", "Letter"},
        {"unknown size keeps its PWG name", [](IppJob& j) { j.media = "na_legal_8.5x14in"; }, "pagesize",
         "na_legal_8.5x14in"},
        {"manual feed", [](IppJob& j) { j.media_source = "manual"; }, "inputslot", "Bypass"},
        {"tray 2", [](IppJob& j) { j.media_source = "tray-2"; }, "inputslot", "Tray2"},
        {"ranges", [](IppJob& j) { j.page_ranges = {{1, 3}, {5, 5}}; }, "page-ranges", "1-3,5"},
        {"no ranges", [](IppJob&) {}, "page-ranges", nullptr},
        {"ranges of a tiff job", [](IppJob& j) { j.tiff = true; j.page_ranges = {{2, 2}}; }, "page-ranges", nullptr},
        {"tiff", [](IppJob& j) { j.tiff = true; }, "format", "tif"},
        {"2-up", [](IppJob& j) { j.number_up = 2; }, "number-up-layout", "lrtb"},
        {"4-up down then right", [](IppJob& j) { j.number_up = 4; j.number_up_direction = "tobottom-toright"; },
         "number-up-layout", "tblr"},
        {"1-up", [](IppJob& j) { j.number_up = 1; }, "number-up", nullptr},
        {"no scaling", [](IppJob& j) { j.print_scaling = "none"; }, "autopaper", "no"},
        {"fit", [](IppJob& j) { j.print_scaling = "fit"; }, "autopaper", "yes"},
        {"collated", [](IppJob& j) { j.document_handling = "separate-documents-collated-copies"; }, "collate",
         "true"},
        {"300 dpi", [](IppJob& j) { j.resolution = 300; }, "resolution", "300dpi"},
        {"landscape swaps the page", [](IppJob& j) {
             // Orientation 4 with A4 dimensions puts the length (841.889771 pt) into the width, so
             // the page is swapped, not merely marked.
             j.orientation = 4; j.media_width = 21000; j.media_length = 29700; }, "pagesize.width", "841.889771"},
        {"landscape marks the orientation", [](IppJob& j) { j.orientation = 4; }, "pageorientation", "Landscape"},
    };
    // Each row starts from a fresh default job, so no row's setting leaks into the next.
    for (const auto& c : cases) {
        IppJob job;
        c.set(job);
        OptionMap o = qvapp::option_map(job);
        if (c.value == nullptr) {
            // count() is used here because operator[] would insert the key and hide its absence.
            EXPECT_EQ(o.count(c.key), 0u) << c.what;
        } else {
            EXPECT_EQ(o[c.key], c.value) << c.what;
        }
    }
}

// found_devices drops an entry whose key is not an address ("not an address" here), which is why
// only two come back. The brand picks both the URI scheme and the info prefix, as the JN case
// shows.
TEST(DeviceUris, DiscoveredPrintersBecomeDeviceEntries) {
    DiscoveryMap found = {{"198.18.1.2/aa:bb:cc:dd:ee:01", "HTZ-K582PRW"},
                          {"usb_qvr_printer/561", "HTZ;K582"},
                          {"not an address", "ignored"}};
    auto devices = qvapp::found_devices(found, qvbrand::Brand::Quorvanta);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].uri, "qvback://198.18.1.2/aa:bb:cc:dd:ee:01");
    EXPECT_EQ(devices[0].info, "QVR HTZ-K582PRW");
    EXPECT_EQ(devices[0].device_id, "MFG:Quorvanta;MDL:HTZ-K582PRW;CMD:PDF,TIFF;");
    EXPECT_EQ(devices[1].uri, "qvback://usb_qvr_printer/561");
    // The discovered model name "HTZ;K582" becomes "HTZ K582" in MDL, so the semicolons that
    // separate IEEE 1284 fields stay unambiguous.
    EXPECT_EQ(devices[1].device_id, "MFG:Quorvanta;MDL:HTZ K582;CMD:PDF,TIFF;") << "no field breaks the ID";
    auto jn = qvapp::found_devices({{"198.18.1.3", "JN-1"}}, qvbrand::Brand::JN);
    ASSERT_EQ(jn.size(), 1u);
    EXPECT_EQ(jn[0].uri, "jnback://198.18.1.3");
    EXPECT_EQ(jn[0].info, "JN JN-1");
}

TEST(ServerSettings, LocalByDefaultAndLoginWhenRemote) {
    // Builds a libcups option array from the pairs, parses it for the given uid with "/home/alice"
    // as home, then frees the array.
    auto parse = [](std::vector<std::pair<std::string, std::string>> pairs, uid_t uid, qvapp::ServerSettings* s,
                    std::string* error) {
        int n = 0;
        cups_option_t* options = nullptr;
        for (auto& [k, v] : pairs) n = cupsAddOption(k.c_str(), v.c_str(), n, &options);
        bool ok = qvapp::parse_server_settings(n, options, uid, "/home/alice", s, error);
        cupsFreeOptions(n, options);
        return ok;
    };
    qvapp::ServerSettings s;
    std::string error;
    // A non-root uid keeps its state under its own home and gets no spool directory; uid 0 below
    // gets system paths for both.
    ASSERT_TRUE(parse({}, 1000, &s, &error));
    EXPECT_EQ(s.listen_host, "localhost");
    EXPECT_FALSE(s.remote);
    EXPECT_EQ(s.auth_service, "");
    EXPECT_EQ(s.server_name, "localhost");
    EXPECT_EQ(s.state_file, "/home/alice/.config/qv-printer-app.state");
    EXPECT_EQ(s.spool_dir, "");
    ASSERT_TRUE(parse({}, 0, &s, &error));
    EXPECT_EQ(s.state_file, "/var/lib/qv-printer-app/qv-printer-app.state");
    EXPECT_EQ(s.spool_dir, "/var/spool/qv-printer-app");

    // Listening on "*" makes the server remote, which requires a "login" auth service and leaves
    // server_name empty.
    ASSERT_TRUE(parse({{"listen-hostname", "*"}, {"server-port", "9100"}, {"state-file", "/x/state"},
                       {"spool-directory", "/x/spool"}, {"log-file", "/x/log"}, {"log-level", "debug"}},
                      1000, &s, &error));
    EXPECT_TRUE(s.remote);
    EXPECT_EQ(s.auth_service, "login") << "remote administration needs a login";
    EXPECT_EQ(s.port, 9100);
    EXPECT_EQ(s.state_file, "/x/state");
    EXPECT_EQ(s.spool_dir, "/x/spool");
    EXPECT_EQ(s.log_file, "/x/log");
    EXPECT_EQ(s.log_level, PAPPL_LOGLEVEL_DEBUG);
    EXPECT_EQ(s.server_name, "");
    // An explicit auth-service replaces the login default for a remote listener.
    ASSERT_TRUE(parse({{"listen-hostname", "192.0.2.1"}, {"auth-service", "cups"}}, 1000, &s, &error));
    EXPECT_EQ(s.auth_service, "cups");

    // Each entry must be rejected: a port outside 1–65535 or with trailing text, an unknown log
    // level, an empty hostname or state file, and a zero retry interval.
    const std::vector<std::pair<std::string, std::string>> bad[] = {
        {{"server-port", "0"}},       {{"server-port", "65536"}}, {{"server-port", "80x"}},
        {{"log-level", "verbose"}},   {{"listen-hostname", ""}},  {{"state-file", ""}},
        {{"retry-interval", "0"}},
    };
    for (const auto& pairs : bad) {
        EXPECT_FALSE(parse(pairs, 1000, &s, &error)) << pairs[0].first << "=" << pairs[0].second;
        EXPECT_FALSE(error.empty());
    }
}

// Causes match by text, including non-English printer messages; a cause that matches nothing, even
// the empty string, falls back to PAPPL_PREASON_OTHER.
TEST(PrinterReasons, ErrorCausesNameTheCondition) {
    const std::pair<const char*, pappl_preason_t> cases[] = {
        {"Paper jam in tray 1", PAPPL_PREASON_MEDIA_JAM},
        {"卡纸", PAPPL_PREASON_MEDIA_JAM},
        {"Front cover open", PAPPL_PREASON_COVER_OPEN},
        {"Out of paper", PAPPL_PREASON_MEDIA_EMPTY},
        {"缺纸", PAPPL_PREASON_MEDIA_EMPTY},
        {"Toner low", PAPPL_PREASON_MARKER_SUPPLY_LOW},
        {"Toner cartridge empty", PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
        {"Tray 2 missing", PAPPL_PREASON_INPUT_TRAY_MISSING},
        {"fuser error 53", PAPPL_PREASON_OTHER},
        {"", PAPPL_PREASON_OTHER},
    };
    for (const auto& [cause, reason] : cases) EXPECT_EQ(qvapp::reasons_for_cause(cause), reason) << cause;
    // The reasons that task conditions set and clear must exclude OFFLINE, so a finished or failed
    // task never clears it.
    EXPECT_EQ(qvapp::kTaskConditionReasons & PAPPL_PREASON_OFFLINE, 0u) << "only a connection clears offline";
}

TEST(TiffPages, PagesOfEachKindReadBack) {
    const std::string dir = qvtest::make_temp_dir("tiff");
    const std::string path = dir + "/pages.tif";
    {
        // Opened with O_EXCL, so a leftover file fails the open and valid(). The enclosing scope
        // ends the writer before libtiff reopens the file.
        qvapp::TiffPages tiff(UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600)), path);
        ASSERT_TRUE(tiff.valid());
        // The read-back below shows the first three fields are width, height and bits per pixel:
        // 100×50 comes back as the size, 24 bits as three samples and 1 bit as one bit per sample.
        const qvapp::PageFormat formats[] = {
            {100, 50, 8, false, 300, 300}, {64, 10, 24, false, 600, 600}, {17, 3, 1, true, 150, 150}};
        for (const auto& f : formats) {
            ASSERT_TRUE(tiff.start_page(f));
            // bytes_per_line depends on the page just started, so the buffer is sized after
            // start_page.
            std::vector<unsigned char> line(tiff.bytes_per_line(), 0x7f);
            // Every row from 0 to height−1 is written before end_page.
            for (unsigned y = 0; y < f.height; ++y) ASSERT_TRUE(tiff.write_line(y, line.data()));
            ASSERT_TRUE(tiff.end_page());
        }
        EXPECT_FALSE(tiff.start_page({10, 10, 16, false, 300, 300})) << "16 bits per pixel";
        EXPECT_TRUE(tiff.close());
        EXPECT_EQ(tiff.pages(), 3u);
    }
    // TIFFOpen positions on the first page; each TIFFReadDirectory advances to the next, so the
    // checks run in page order.
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(t), 3);
    uint32_t w = 0, h = 0;
    uint16_t spp = 0, bps = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    EXPECT_EQ(w, 100u);
    EXPECT_EQ(h, 50u);
    ASSERT_TRUE(TIFFReadDirectory(t));
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    EXPECT_EQ(spp, 3);
    ASSERT_TRUE(TIFFReadDirectory(t));
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
    EXPECT_EQ(bps, 1);
    TIFFClose(t);

    // The same exclusive create as above, for the two files that must fail to close.
    const auto create = [](const std::string& path) { return UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600)); };
    // close() reports failure when no page was written.
    qvapp::TiffPages empty(create(dir + "/empty.tif"), "empty.tif");
    EXPECT_FALSE(empty.close()) << "a file without pages is no document";
    qvapp::TiffPages half(create(dir + "/half.tif"), "half.tif");
    ASSERT_TRUE(half.start_page({10, 10, 8, false, 300, 300}));
    EXPECT_FALSE(half.close()) << "a page that was never ended";
}

}  // namespace

namespace {

// pdf_page_count returns the page count, or −1 when the file is not a readable PDF or does not
// exist.
TEST(PageCount, PdfinfoCountsThePages) {
    const std::string dir = qvtest::make_temp_dir("pages");
    ASSERT_TRUE(qvtest::make_pdf(dir + "/three.pdf", 3));
    EXPECT_EQ(qvapp::pdf_page_count(dir + "/three.pdf"), 3);
    ASSERT_TRUE(qvtest::write_file(dir + "/not.pdf", "%PDF-1.4 not really\n"));
    EXPECT_EQ(qvapp::pdf_page_count(dir + "/not.pdf"), -1);
    EXPECT_EQ(qvapp::pdf_page_count(dir + "/missing.pdf"), -1);
    // A name that a shell would read as two words and a command.
    ASSERT_TRUE(qvtest::make_pdf(dir + "/a b;touch x.pdf", 1));
    // The count of 1 shows the whole name reached the counter as one path.
    EXPECT_EQ(qvapp::pdf_page_count(dir + "/a b;touch x.pdf"), 1);
}

}  // namespace
