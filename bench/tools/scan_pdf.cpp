// Writes a scan-like PDF: A4 pages, each one full-page colour JPEG of its
// own (the given JPEG with a comment naming the page, so no two image
// streams are alike and no tool can share them), until the file reaches the
// given size.
//
//   qvbench-scan-pdf JPEG WIDTH HEIGHT OUT BYTES
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Writes a PDF header and a catalog, then three objects per page (the image, a content stream and
// the page), until the byte count reaches the target. After the pages come the page tree, the xref
// table and the trailer. Every write goes through put, which adds up the bytes written, so each
// object's recorded offset is exactly where its header starts. Object 2, the page tree, has its id
// reserved before the pages and is written after them, once all page ids are known.
int main(int argc, char* argv[]) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s JPEG WIDTH HEIGHT OUT BYTES\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the start-of-image marker FF D8 is checked, because the comment segment is spliced in
    // right after those two bytes.
    if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF || static_cast<unsigned char>(jpeg[1]) != 0xD8) {
        std::fprintf(stderr, "%s: not a JPEG\n", argv[1]);
        return 1;
    }
    const std::string width = argv[2], height = argv[3];
    const unsigned long long target = std::strtoull(argv[5], nullptr, 10);
    std::ofstream out(argv[4], std::ios::binary);
    std::vector<unsigned long long> offsets;  // of objects 1, 2, ...
    unsigned long long written = 0;
    auto put = [&](const std::string& text) {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        written += text.size();
    };
    auto object = [&](const std::string& body) {
        offsets.push_back(written);
        put(std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n");
    };
    put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    // 1: catalog, 2: page tree (written last, as object 2's offset slot).
    object("<< /Type /Catalog /Pages 2 0 R >>");
    offsets.push_back(0);
    std::vector<int> pages;
    // The cm matrix scales the unit-square image to the whole MediaBox, 595.2 by 841.92 points.
    const std::string content = "q 595.2 0 0 841.92 0 0 cm /Im0 Do Q\n";
    // The target is tested before each page, so the file overshoots by up to one page; a target
    // below the header and catalog size yields zero pages.
    for (int page = 1; written < target; ++page) {
        const std::string note = "page " + std::to_string(page);
        std::string image = jpeg.substr(0, 2);
        image += '\xFF';
        image += '\xFE';
        // A JPEG segment length counts its own two length bytes: "page 12" is 7 bytes, giving 9,
        // written big-endian as 00 09.
        const size_t length = note.size() + 2;
        image += static_cast<char>(length >> 8);
        image += static_cast<char>(length & 0xFF);
        image += note + jpeg.substr(2);
        // Each page uses three consecutive ids: page 1 is image 3, content 4 and page 5; page 2 is
        // image 6, content 7 and page 8.
        const int image_id = static_cast<int>(offsets.size()) + 1;
        object("<< /Type /XObject /Subtype /Image /Width " + width + " /Height " + height +
               " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " +
               std::to_string(image.size()) + " >>\nstream\n" + image + "\nendstream");
        const int content_id = image_id + 1;
        object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.2 841.92] /Resources << /XObject << /Im0 " +
               std::to_string(image_id) + " 0 R >> >> /Contents " + std::to_string(content_id) + " 0 R >>");
        pages.push_back(content_id + 1);
    }
    std::string kids;
    for (int id : pages) kids += std::to_string(id) + " 0 R ";
    offsets[1] = written;
    put("2 0 obj\n<< /Type /Pages /Count " + std::to_string(pages.size()) + " /Kids [" + kids + "] >>\nendobj\n");
    const unsigned long long xref = written;
    // Entry 0 is the free-list head, so the table and /Size both count one more than the objects.
    put("xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n");
    for (unsigned long long o : offsets) {
        char line[32];
        // Each xref entry must be exactly 20 bytes; the ten-digit offset plus " 00000 n \n" makes
        // 20.
        std::snprintf(line, sizeof line, "%010llu 00000 n \n", o);
        put(line);
    }
    put("trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
        std::to_string(xref) + "\n%%EOF\n");
    out.close();
    // A failed write anywhere shows up in the stream state after close.
    if (!out) return 1;
    std::printf("%zu pages, %llu bytes\n", pages.size(), written);
    return 0;
}
