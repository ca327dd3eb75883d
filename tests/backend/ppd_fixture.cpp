/*
 * Builds the text of a small PostScript PPD in memory and writes it to a path, so the option tests
 * run libcups against a queue whose sizes and defaults are known. One table of six page sizes in
 * points feeds the PageSize, optional PageRegion, ImageableArea and PaperDimension entries, so all
 * four agree for each size. The PpdDefaults fields choose the default of each group, and an empty
 * page_region or duplex leaves that group out of the file. The result is whatever write_file
 * returns.
 */
#include "ppd_fixture.h"

#include <sstream>

#include "process.h"

namespace qvtest {

bool write_test_ppd(const std::string& path, const PpdDefaults& d) {
    struct Size {
        const char* name;
        int w, h;
    };
    // Sizes in points. JISB5 uses the same numbers as B5, and A4 at 595 by 842 is what the option
    // tests expect for pagesize.width and pagesize.length.
    const Size sizes[] = {{"Letter", 612, 792}, {"A4", 595, 842}, {"B5", 516, 729},
                          {"JISB5", 516, 729}, {"B4", 729, 1032}, {"A3", 842, 1191}};
    std::ostringstream p;
    // Fixed header keywords that do not depend on the defaults passed in.
    p << "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
         "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"QVTEST.PPD\"\n"
         "*Manufacturer: \"Test\"\n*Product: \"(Test)\"\n*ModelName: \"Test Printer\"\n"
         "*ShortNickName: \"Test Printer\"\n*NickName: \"Test Printer\"\n"
         "*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: True\n"
         "*DefaultColorSpace: RGB\n*FileSystem: False\n*Throughput: \"1\"\n"
         "*LandscapeOrientation: Plus90\n*TTRasterizer: Type42\n";
    p << "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n"
      << "*DefaultPageSize: " << d.page_size << "\n";
    for (auto& s : sizes)
        p << "*PageSize " << s.name << ": \"<</PageSize[" << s.w << " " << s.h << "]>>setpagedevice\"\n";
    p << "*CloseUI: *PageSize\n";
    // With no PageRegion group, the option tests expect no page dimensions at all.
    if (!d.page_region.empty()) {
        p << "*OpenUI *PageRegion: PickOne\n*OrderDependency: 10 AnySetup *PageRegion\n"
          << "*DefaultPageRegion: " << d.page_region << "\n";
        for (auto& s : sizes)
            p << "*PageRegion " << s.name << ": \"<</PageSize[" << s.w << " " << s.h
              << "]>>setpagedevice\"\n";
        p << "*CloseUI: *PageRegion\n";
    }
    p << "*DefaultImageableArea: Letter\n";
    for (auto& s : sizes)
        p << "*ImageableArea " << s.name << ": \"12 12 " << s.w - 12 << " " << s.h - 12 << "\"\n";
    p << "*DefaultPaperDimension: Letter\n";
    for (auto& s : sizes) p << "*PaperDimension " << s.name << ": \"" << s.w << " " << s.h << "\"\n";
    // ColorModel is always written, with RGB and Gray as its only choices.
    p << "*OpenUI *ColorModel/Color Mode: PickOne\n*OrderDependency: 20 AnySetup *ColorModel\n"
      << "*DefaultColorModel: " << d.color_model << "\n"
      << "*ColorModel RGB/Color: \"\"\n*ColorModel Gray/Grayscale: \"\"\n*CloseUI: *ColorModel\n";
    // An empty duplex value leaves the whole Duplex group out.
    if (!d.duplex.empty())
        p << "*OpenUI *Duplex/2-Sided: PickOne\n*OrderDependency: 20 AnySetup *Duplex\n"
          << "*DefaultDuplex: " << d.duplex << "\n"
          << "*Duplex None/Off: \"\"\n*Duplex DuplexNoTumble/Long Edge: \"\"\n"
             "*Duplex DuplexTumble/Short Edge: \"\"\n*CloseUI: *Duplex\n";
    // The scale group offers None, 50 and 200; its default comes from d.qvsf.
    p << "*OpenUI *QVSF/Scale: PickOne\n*OrderDependency: 30 AnySetup *QVSF\n"
      << "*DefaultQVSF: " << d.qvsf << "\n"
      << "*QVSF None/100%: \"\"\n*QVSF 50/50%: \"\"\n*QVSF 200/200%: \"\"\n*CloseUI: *QVSF\n";
    p << "*DefaultFont: Courier\n*Font Courier: Standard \"(002.004S)\" Standard ROM\n";
    // False when the file could not be written.
    return write_file(path, p.str());
}

}  // namespace qvtest
