/*
 * Builds and inspects real PDFs for the tests by running Ghostscript, pdftotext and pdfinfo
 * through /bin/sh with run(). make_pdf writes a PostScript program with one setpagedevice page per
 * requested size, converts it to PDF and then deletes the PostScript. page_marks and
 * pdf_page_count read back the tools' text output, and debian_ppd looks for a PPD with glob.
 */
#include "fixtures.h"

#include <glob.h>

#include <cstdio>
#include <sstream>

#include "process.h"

namespace qvtest {

// Page k, counted from 1, gets its label at x 72 and half its height, so each page carries one
// readable mark.
bool make_pdf(const std::string& path, const std::vector<std::pair<int, int>>& sizes) {
    std::ostringstream ps;
    int k = 0;
    for (auto [w, h] : sizes) {
        ++k;
        ps << "<< /PageSize [" << w << " " << h << "] >> setpagedevice "
           << "/Helvetica findfont 36 scalefont setfont 72 " << h / 2 << " moveto (Page " << k
           << ") show showpage ";
    }
    std::string ps_path = path + ".ps";
    write_file(ps_path, ps.str());
    ProcSpec spec;
    spec.exe = "/bin/sh";
    spec.argv = {"sh", "-c",
                 "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o '" + path + "' '" + ps_path + "'"};
    spec.timeout_s = 120;
    // The PostScript file is removed whether or not Ghostscript succeeded; success needs exit
    // status 0 and the PDF on disk.
    ProcResult r = run(spec);
    std::remove(ps_path.c_str());
    return r.exited(0) && file_exists(path);
}

bool make_pdf(const std::string& path, int pages, int width, int height) {
    return make_pdf(path, std::vector<std::pair<int, int>>(pages, {width, height}));
}

std::vector<int> page_marks(const std::string& pdf) {
    ProcSpec spec;
    spec.exe = "/bin/sh";
    spec.argv = {"sh", "-c", "pdftotext '" + pdf + "' -"};
    ProcResult r = run(spec);
    std::vector<int> marks;
    std::istringstream in(r.out);
    std::string word;
    // Every word Page followed by an integer adds a mark, so any other text with that pattern also
    // shows up in the list.
    while (in >> word) {
        if (word == "Page") {
            int n;
            if (in >> n) marks.push_back(n);
        }
    }
    return marks;
}

int pdf_page_count(const std::string& pdf) {
    ProcSpec spec;
    spec.exe = "/bin/sh";
    spec.argv = {"sh", "-c", "pdfinfo '" + pdf + "' 2>/dev/null | grep '^Pages:'"};
    ProcResult r = run(spec);
    int n = -1;
    // -1 when grep finds no Pages line or sscanf reads no number.
    if (sscanf(r.out.c_str(), "Pages: %d", &n) != 1) return -1;
    return n;
}

std::string debian_ppd() {
    glob_t g{};
    std::string found;
    // The first path that glob returns wins.
    if (glob("/usr/share/ghostscript/*/lib/ghostpdf.ppd", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
        found = g.gl_pathv[0];
    globfree(&g);
    return found;
}

}  // namespace qvtest
