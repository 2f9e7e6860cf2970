// A minimal well-formed PDF document, for the tests and the extraction
// benchmark. Needs nothing but the standard library.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace nalvo::testing {

// Where the text of each page starts and how it is set.
struct PdfLayout {
    int font_size = 12;
    int leading = 14;
    int x = 72;
    int y = 720;
};

// A PDF of one page per text, each line of a page shown in Helvetica, with a
// correct cross-reference table.
inline std::string make_pdf(const std::vector<std::vector<std::string>>& pages, const PdfLayout& layout = {}) {
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    const std::size_t n = pages.size();
    std::string kids;
    for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (std::size_t i = 0; i < n; ++i) {
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
               "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
        std::string content = "BT /F1 " + std::to_string(layout.font_size) + " Tf " +
                              std::to_string(layout.leading) + " TL " + std::to_string(layout.x) + " " +
                              std::to_string(layout.y) + " Td\n";
        for (const std::string& line : pages[i]) {
            std::string esc;
            for (const char c : line) {
                if (c == '(' || c == ')' || c == '\\') esc += '\\';
                esc += c;
            }
            content += "(" + esc + ") Tj T*\n";
        }
        content += "ET";
        object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace nalvo::testing
