// Extraction throughput per document type over a generated corpus, next to the
// usual command-line tools on the same files, and the per-file index writer on
// small text files inside one transaction.
//
//   nalvo_bench_extract_docs [--files N] [--text-files N] [--soffice] [--dir DIR]
//
// The corpus (.docx, .xlsx, .pptx, .odt written with libzip in the shape office
// suites give them, .pdf written by hand; with --soffice also PDFs converted by
// LibreOffice from the .odt files) goes into a temporary folder unless --dir
// names one. Reference tools: pdftotext for PDF (poppler-utils) and unzip -p
// for the Office and OpenDocument members; each is started once per file, as a
// user or a script would run it. Our PDF figures include the round trip through
// the helper process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/index_db.h"
#include "extract/file_meta.h"
#include "extract/index_writer.h"
#include "extract/pdf_text.h"
#include "extract/zip_text.h"
#include "pdf_fixture.h"
#include "tools.h"


using namespace nalvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Deterministic words.
class Words {
public:
    // Steps a 64-bit linear congruential generator and picks one of the 40 words. The sequence
    // depends on nothing but the number of earlier calls, so every run writes the same text.
    std::string next() {
        static const char* const kWords[] = {
            "the",      "index",    "quarterly", "report",   "shows",   "revenue",  "growth",   "across",
            "regions",  "with",     "a",         "strong",   "finish",  "in",       "december", "customers",
            "asked",    "for",      "faster",    "search",   "results", "and",      "better",   "snippets",
            "Müller",   "café",     "naïve",     "résumé",   "Straße",  "über",     "2024",     "figures",
            "project",  "timeline", "budget",    "approved", "meeting", "minutes",  "summary",  "appendix",
        };
        // The multiplication wraps modulo 2^64, which is well defined for unsigned types. The low
        // bits of such a generator repeat after short periods, so the index is taken from the bits
        // above 33.
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return kWords[(state_ >> 33) % (sizeof kWords / sizeof kWords[0])];
    }
    // Joins n words with single spaces and no trailing space; n = 0 gives an empty string and
    // leaves the generator where it was.
    std::string sentence(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (i) s += ' ';
            s += next();
        }
        return s;
    }

private:
    // main shares one object among all the generators, so the text of a file depends on the order
    // in which files are made. Files are made round by round, so a larger --files adds files
    // without changing the earlier ones.
    std::uint64_t state_ = 42;
};

// Escapes what element text needs. Quotes pass through, so the result must not be put into an
// attribute value. Going byte by byte is fine for UTF-8, as the bytes of a multi-byte character
// never equal an ASCII character.
std::string xml_escape(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Writes the entries in the order of the vector. Any failure to open or write the archive ends the
// program, so no figures come from a partial corpus.
void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int err = 0;
    // ZIP_TRUNCATE drops the entries of an archive left by an earlier run in the same --dir
    // folder.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) std::abort();
    for (const auto& [name, data] : entries) {
        // The last argument 0 leaves the buffer with the caller. libzip reads it as late as
        // zip_close, so entries must stay alive and unchanged until then; copying data into a
        // loop-local string here would leave a dangling pointer.
        zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
        const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        // OpenDocument wants the mimetype member uncompressed, so that its text can be read at a
        // fixed place near the start of the file. The other members are deflated at level 6.
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), name == "mimetype" ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6);
    }
    // Compression and writing happen in this call; until it succeeds there is no finished archive
    // at path.
    if (zip_close(za) != 0) std::abort();
}

const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" "
    "ContentType=\"application/xml\"/></Types>";

// Builds one paragraph of two runs: the whole text, then a tab and the text's first word again. An
// 18-word sentence therefore yields 19 words. If text has no space, find returns npos and substr
// repeats all of it.
std::string word_paragraph(const std::string& text) {
    return "<w:p w:rsidR=\"00A1B2C3\" w:rsidRDefault=\"00D4E5F6\"><w:pPr><w:pStyle w:val=\"Normal\"/><w:spacing "
           "w:after=\"120\"/></w:pPr><w:r><w:rPr><w:rFonts w:ascii=\"Calibri\"/><w:lang w:val=\"en-US\"/></w:rPr>"
           "<w:t xml:space=\"preserve\">" + xml_escape(text) + "</w:t></w:r><w:r><w:tab/><w:t>" +
           xml_escape(text.substr(0, text.find(' '))) + "</w:t></w:r></w:p>";
}

void make_docx(const std::string& path, Words& w, int paragraphs) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
                      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    for (int i = 0; i < paragraphs; ++i) doc += word_paragraph(w.sentence(18));
    doc += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:body></w:document>";
    std::string notes = "<?xml version=\"1.0\"?><w:footnotes>";
    for (int i = 0; i < 5; ++i) notes += "<w:footnote w:id=\"" + std::to_string(i) + "\">" + word_paragraph(w.sentence(10)) + "</w:footnote>";
    notes += "</w:footnotes>";
    // The 20,000 spaces of styles.xml are a member that neither extractor is asked for, so it adds
    // an entry to step over and no text.
    write_zip(path, {{"[Content_Types].xml", kContentTypes},
                     {"_rels/.rels", "<Relationships/>"},
                     {"word/document.xml", doc},
                     {"word/footnotes.xml", notes},
                     {"word/styles.xml", std::string(20000, ' ')}});
}

// Puts the text into the shared string table and lets the sheet refer to it by index. For i = 2
// the sheet gets row 3, with cell A3 holding index 2 and a second cell holding the number 14. The
// benchmark reads just the string table.
void make_xlsx(const std::string& path, Words& w, int strings) {
    std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst "
                      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"" +
                      std::to_string(strings) + "\">";
    for (int i = 0; i < strings; ++i) sst += "<si><t>" + xml_escape(w.sentence(4)) + "</t></si>";
    sst += "</sst>";
    std::string sheet = "<worksheet><sheetData>";
    for (int i = 0; i < strings; ++i) sheet += "<row r=\"" + std::to_string(i + 1) + "\"><c r=\"A" + std::to_string(i + 1) + "\" t=\"s\"><v>" + std::to_string(i) + "</v></c><c><v>" + std::to_string(i * 7) + "</v></c></row>";
    sheet += "</sheetData></worksheet>";
    write_zip(path, {{"[Content_Types].xml", kContentTypes}, {"xl/sharedStrings.xml", sst}, {"xl/worksheets/sheet1.xml", sheet}});
}

void make_pptx(const std::string& path, Words& w, int slides) {
    std::vector<std::pair<std::string, std::string>> entries = {{"[Content_Types].xml", kContentTypes}};
    // Slides are added from last to first, so the archive order is the reverse of the slide order:
    // a deck of 10 starts with slide10.xml. The _rels entries between them match neither the slide
    // prefix nor the unzip pattern used in main.
    for (int s = slides; s >= 1; --s) {
        std::string x = "<?xml version=\"1.0\"?><p:sld><p:cSld><p:spTree>";
        for (int k = 0; k < 6; ++k) {
            x += "<p:sp><p:txBody><a:bodyPr/><a:p><a:r><a:rPr lang=\"en-US\" dirty=\"0\"/><a:t>" + xml_escape(w.sentence(14)) +
                 "</a:t></a:r></a:p></p:txBody></p:sp>";
        }
        x += "</p:spTree></p:cSld></p:sld>";
        entries.emplace_back("ppt/slides/slide" + std::to_string(s) + ".xml", x);
        entries.emplace_back("ppt/slides/_rels/slide" + std::to_string(s) + ".xml.rels", "<Relationships/>");
    }
    write_zip(path, entries);
}

void make_odt(const std::string& path, Words& w, int paragraphs) {
    std::string c =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\"><office:body><office:text>";
    c += "<text:h text:outline-level=\"1\">" + xml_escape(w.sentence(5)) + "</text:h>";
    for (int i = 0; i < paragraphs; ++i) {
        // The two nine-word halves are separated by nothing but the text:s element, which stands
        // for a space in OpenDocument. An extractor that skipped it would run two words together.
        c += "<text:p text:style-name=\"P1\">" + xml_escape(w.sentence(9)) + "<text:s/>" + xml_escape(w.sentence(9)) + "</text:p>";
    }
    c += "</office:text></office:body></office:document-content>";
    const char* manifest =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest "
        "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" manifest:version=\"1.2\">"
        "<manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
        "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/></manifest:manifest>";
    // mimetype has to stay the first pair: write_zip keeps this order, and OpenDocument expects
    // that member at the front of the package.
    write_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.text"},
                     {"META-INF/manifest.xml", manifest},
                     {"content.xml", c}});
}

// A PDF with the given number of pages of Helvetica text: 55 lines of 12
// words a page, kept to ASCII for the standard encoding.
void make_pdf(const std::string& path, Words& w, int pages) {
    // One inner vector per page, each filled with the page's lines.
    std::vector<std::vector<std::string>> text(static_cast<std::size_t>(pages));
    for (auto& page : text) {
        for (int line = 0; line < 55; ++line) {
            std::string s;
            for (int k = 0; k < 12; ++k) {
                // Both bytes of a character such as ü are 0x80 or above and are dropped, so
                // "Müller" becomes "Mller" and "über" becomes "ber".
                for (const char c : w.next())
                    if (static_cast<unsigned char>(c) < 0x80) s += c;
                s += ' ';
            }
            page.push_back(std::move(s));
        }
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before anything reads it.
    std::ofstream(path, std::ios::binary) << nalvo::testing::make_pdf(text, {10, 12, 50, 750});
}

using nalvo::bench::have_tool;
using nalvo::bench::run_tool;

// Totals of one pass over a set of files. bytes counts the files as they lie on disk, compressed
// or not, while text_bytes counts the extracted text and stays 0 for the command-line tools, whose
// callbacks do not set it.
struct Figure {
    double seconds = 0;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t text_bytes = 0;
    std::size_t failures = 0;
};

// Calls f(path, text) once per file, in order and on one thread. f returns false for a failure and
// reports the text size through its second argument. Failed files still count in files and bytes,
// so a rate has to be read together with the failure count.
template <typename F>
Figure measure(const std::vector<std::string>& files, F&& f) {
    Figure fig;
    const auto start = Clock::now();
    for (const auto& p : files) {
        std::uint64_t text = 0;
        if (!f(p, text)) ++fig.failures;
        fig.text_bytes += text;
        // The size lookup falls inside the timed span, for our extractors and the reference tools
        // alike.
        fig.bytes += fs::file_size(p);
        ++fig.files;
    }
    fig.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return fig;
}

void print(const char* type, const char* who, const Figure& f) {
    // MB means 10^6 bytes, and the MB/s column is input file size over time, not text produced.
    // 200 files in 0.5 s print as 400.0 files/s. The temporary string behind the failure note
    // lives until printf has returned.
    std::printf("%-6s %-26s %6zu files %8.3f s %9.1f files/s %8.2f MB/s in %9.2f MB text%s\n", type, who, f.files,
                f.seconds, f.files / f.seconds, f.bytes / 1e6 / f.seconds, f.text_bytes / 1e6,
                f.failures ? (" (" + std::to_string(f.failures) + " failed)").c_str() : "");
}

}  // namespace

// Runs in stages that build on each other: write the corpus, time the zip formats, time the PDFs,
// then write the text files and time extraction, the index writer and the bare full-text INSERT on
// them.
int main(int argc, char** argv) {
    int files_per_type = 200;
    int text_files = 10000;
    bool soffice = false;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The i + 1 < argc test sends an option without its value to the usage message and exit
        // status 2.
        if (a == "--files" && i + 1 < argc) files_per_type = std::atoi(argv[++i]);
        else if (a == "--text-files" && i + 1 < argc) text_files = std::atoi(argv[++i]);
        else if (a == "--soffice") soffice = true;
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--files N] [--text-files N] [--soffice] [--dir DIR]\n", argv[0]);
            return 2;
        }
    }
    // Set for a folder made here and for no other, so a folder named with --dir keeps its contents
    // at the end.
    bool remove_dir = false;
    if (dir.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "nalvo-bench-docs-XXXXXX").string();
        // mkdtemp replaces the six X in place, which is why it gets the string's own writable
        // buffer and why tmpl holds the real name afterwards.
        if (!mkdtemp(tmpl.data())) return 1;
        dir = tmpl;
        remove_dir = true;
    }
    fs::create_directories(dir);

    std::printf("corpus in %s: %d files per type\n", dir.c_str(), files_per_type);
    Words w;
    std::vector<std::string> docx, xlsx, pptx, odt, pdf, office_pdf;
    // i % 5 cycles each type through five sizes, so 200 files give 40 of each. Documents have 150,
    // 210, 270, 330 or 390 paragraphs, sheets 500 to 1300 strings, decks 10 to 26 slides and PDFs
    // 4 to 12 pages.
    for (int i = 0; i < files_per_type; ++i) {
        const std::string n = std::to_string(i);
        docx.push_back(dir + "/doc" + n + ".docx");
        make_docx(docx.back(), w, 150 + (i % 5) * 60);
        xlsx.push_back(dir + "/sheet" + n + ".xlsx");
        make_xlsx(xlsx.back(), w, 500 + (i % 5) * 200);
        pptx.push_back(dir + "/deck" + n + ".pptx");
        make_pptx(pptx.back(), w, 10 + (i % 5) * 4);
        odt.push_back(dir + "/text" + n + ".odt");
        make_odt(odt.back(), w, 150 + (i % 5) * 60);
        pdf.push_back(dir + "/paper" + n + ".pdf");
        make_pdf(pdf.back(), w, 4 + (i % 5) * 2);
    }
    if (soffice && have_tool("soffice")) {
        const std::string out = dir + "/soffice";
        fs::create_directories(out);
        // These six fixed arguments are the 6 subtracted in the message below; the two must change
        // together.
        std::vector<std::string> args = {"soffice", "--headless", "--convert-to", "pdf", "--outdir", out};
        for (int i = 0; i < std::min(files_per_type, 50); ++i) args.push_back(odt[static_cast<std::size_t>(i)]);
        std::printf("converting %zu .odt files to PDF with LibreOffice...\n", args.size() - 6);
        run_tool(args);
        // The folder listing decides which PDFs are measured, whatever run_tool returned.
        // Directory order is unspecified, hence the sort.
        for (const auto& e : fs::directory_iterator(out)) office_pdf.push_back(e.path().string());
        std::sort(office_pdf.begin(), office_pdf.end());
    }

    // Looked up once, outside the timed passes. A tool that is not installed just has no row in
    // the output.
    const bool have_pdftotext = have_tool("pdftotext");
    const bool have_unzip = have_tool("unzip");

    // Returns a callback for measure that owns its member list and slide pattern, since the
    // parameters are gone by the time it is called. No result counts as a failure with 0 bytes of
    // text.
    auto zip_ours = [](std::vector<std::string> members, std::optional<SlidePattern> slides) {
        return [members = std::move(members), slides = std::move(slides)](const std::string& p, std::uint64_t& text) {
            const auto t = extract_zip_parts(p, members, slides);
            text = t ? t->size() : 0;
            return t.has_value();
        };
    };
    // Builds the matching callback for unzip. Member names follow the archive on the command line,
    // and unzip itself matches a pattern such as slide*.xml against the names in the archive.
    auto unzip_tool = [](std::vector<std::string> members) {
        return [members = std::move(members)](const std::string& p, std::uint64_t&) {
            std::vector<std::string> args = {"unzip", "-p", p};
            args.insert(args.end(), members.begin(), members.end());
            return run_tool(args);
        };
    };
    // One row of the comparison. files points at a vector in main, which must outlive the table.
    // members and slides steer our extractor and unzip_members the tool; they should select the
    // same members, or the two rates stop being comparable.
    struct ZipType {
        const char* ext;
        const std::vector<std::string>* files;
        std::vector<std::string> members;
        std::optional<SlidePattern> slides;
        std::vector<std::string> unzip_members;
    };
    const std::vector<ZipType> zip_types = {
        {"docx", &docx, {"word/document.xml", "word/footnotes.xml"}, std::nullopt, {"word/document.xml", "word/footnotes.xml"}},
        {"xlsx", &xlsx, {"xl/sharedStrings.xml"}, std::nullopt, {"xl/sharedStrings.xml"}},
        {"pptx", &pptx, {}, SlidePattern{"ppt/slides/slide", ".xml"}, {"ppt/slides/slide*.xml"}},
        {"odt", &odt, {"content.xml"}, std::nullopt, {"content.xml"}},
    };
    std::printf("\n%-6s %-26s\n", "type", "extractor");
    for (const ZipType& t : zip_types) {
        measure(*t.files, zip_ours(t.members, t.slides));  // warm the page cache
        print(t.ext, "extract_zip_parts", measure(*t.files, zip_ours(t.members, t.slides)));
        // Runs after the two passes above, so unzip also finds the files in the page cache.
        if (have_unzip) print(t.ext, "unzip -p (members)", measure(*t.files, unzip_tool(t.unzip_members)));
    }

    auto pdf_ours = [](const std::string& p, std::uint64_t& text) {
        const auto t = extract_pdf_text(p);
        text = t ? t->size() : 0;
        return t.has_value();
    };
    auto pdftotext = [](const std::string& p, std::uint64_t&) { return run_tool({"pdftotext", p, "-"}); };
    // office_pdf is empty unless --soffice produced files, and is then skipped. The label is
    // chosen by comparing addresses, so the loop must go over pointers to the original vectors.
    for (const auto* set : {&pdf, &office_pdf}) {
        if (set->empty()) continue;
        const char* label = set == &pdf ? "pdf" : "pdf-lo";
        measure(*set, pdf_ours);  // starts the helper, warms the page cache
        print(label, "extract_pdf_text (helper)", measure(*set, pdf_ours));
        if (have_pdftotext) print(label, "pdftotext", measure(*set, pdftotext));
    }

    // The index writer: 4 KB text files inside one transaction, of words from
    // a vocabulary of 20,000, as notes and source files have.
    const std::string tdir = dir + "/text";
    fs::create_directories(tdir);
    std::vector<std::string> vocabulary;
    // A generator of its own, apart from Words, so the text files stay the same whatever --files
    // says.
    std::uint64_t seed = 7;
    for (int i = 0; i < 20000; ++i) {
        std::string word;
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // 2 plus 0 to 8 gives words of 2 to 10 letters. Short words can come up twice, so the
        // number of distinct words may be a little below 20,000.
        const int len = 2 + static_cast<int>((seed >> 40) % 9);
        for (int k = 0; k < len; ++k) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            word += static_cast<char>('a' + (seed >> 45) % 26);
        }
        vocabulary.push_back(word);
    }
    std::vector<std::string> texts;
    for (int i = 0; i < text_files; ++i) {
        std::string body;
        // Adds whole sentences of twelve words until the body reaches 4096 bytes; the last one
        // usually overshoots and is cut back below.
        while (body.size() < 4096) {
            for (int k = 0; k < 12; ++k) {
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                body += vocabulary[(seed >> 33) % vocabulary.size()] + (k == 11 ? ".\n" : " ");
            }
        }
        body.resize(4096);
        while (!body.empty() && (static_cast<unsigned char>(body.back()) & 0xC0) == 0x80) body.pop_back();
        // A cut can fall inside a UTF-8 character. The loop above removes trailing continuation
        // bytes and this line the lead byte they belonged to. The vocabulary is plain a to z, so
        // neither removes anything here and each file keeps exactly 4096 bytes.
        if (!body.empty() && static_cast<unsigned char>(body.back()) >= 0xC0) body.pop_back();
        texts.push_back(tdir + "/note" + std::to_string(i) + ".txt");
        std::ofstream(texts.back(), std::ios::binary) << body;
    }
    const std::string db_path = dir + "/index.sqlite";
    // A database left in a --dir folder would already hold these files, and the run would time
    // updates instead of first inserts.
    fs::remove(db_path);
    auto conn = open_index_db(db_path);
    if (!conn.ok()) {
        std::fprintf(stderr, "%s\n", conn.error().text.c_str());
        return 1;
    }
    // The connection moves into ctx, so conn must not be used for database work after this line.
    IndexContext ctx{{tdir}, std::move(conn).value()};
    std::vector<FileMeta> metas;
    // Metadata is read ahead, outside the timed loops. metas[i] belongs to texts[i], so the two
    // vectors must keep the same order.
    for (const auto& p : texts) metas.push_back(*read_file_meta(p, false));
    {
        // Times extraction by itself, to show how much of the index_file time below could be
        // reading and decoding. It also brings the files into the page cache before the writer
        // runs.
        const auto t0 = Clock::now();
        std::uint64_t kept = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const auto c = extract_content(texts[i], "txt", metas[i]);
            kept += c ? c->size() : 0;
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("\nextract_content alone on the same files: %.3f s = %.0f files/s (%.1f MB kept)\n", s,
                    texts.size() / s, kept / 1e6);
    }
    // Without an explicit transaction SQLite would commit after each writing statement, and the
    // commits would dominate the figure.
    if (!db::exec(ctx.conn.get(), "BEGIN").ok()) return 1;
    const auto start = Clock::now();
    std::size_t ok = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) ok += index_file(ctx, texts[i], metas[i]) ? 1 : 0;
    const double write_s = std::chrono::duration<double>(Clock::now() - start).count();
    // COMMIT is timed apart from the loop because part of the write cost falls due there. The
    // printed rate divides by the sum of both times.
    const auto commit_start = Clock::now();
    if (!db::exec(ctx.conn.get(), "COMMIT").ok()) return 1;
    const double commit_s = std::chrono::duration<double>(Clock::now() - commit_start).count();
    std::printf("\nindex_file, 4 KB text files, one transaction: %zu of %zu files in %.3f s + commit %.3f s = %.0f files/s\n",
                ok, texts.size(), write_s, commit_s, texts.size() / (write_s + commit_s));

    // What SQLite's full-text table alone takes for the same texts, as the
    // ceiling for the writer: one INSERT per file into a fresh index.
    {
        const std::string raw_path = dir + "/raw.sqlite";
        fs::remove(raw_path);
        auto raw = open_index_db(raw_path);
        if (!raw.ok()) return 1;
        // The texts are loaded into memory before the clock starts, so this figure holds no file
        // reading, unlike the one for index_file.
        std::vector<std::string> bodies;
        for (const auto& p : texts) {
            std::ifstream f(p, std::ios::binary);
            bodies.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        // Prepared once and reused for each row, which keeps SQL parsing out of the loop. ins is
        // declared after raw and so is destroyed before the connection.
        db::Stmt ins = db::prepare(raw->get(), "INSERT INTO fts(rowid, name_tokens, content) VALUES (?1, ?2, ?3)");
        if (!db::exec(raw->get(), "BEGIN").ok()) return 1;
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            // For i = 7 this gives "note7.txt note 7 txt": the full name followed by its parts.
            const std::string tokens = "note" + std::to_string(i) + ".txt note " + std::to_string(i) + " txt";
            ins.bind(1, static_cast<std::int64_t>(i + 1));
            ins.bind(2, std::string_view(tokens));
            ins.bind(3, std::string_view(bodies[i]));
            ins.step();
            // SQLite rejects new bindings on a statement that has been stepped and not reset, so
            // the next round depends on this call.
            ins.reset();
        }
        // Here the commit falls inside the timed span, which matches the sum of loop and commit
        // reported for index_file.
        if (!db::exec(raw->get(), "COMMIT").ok()) return 1;
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("full-text INSERT alone (same texts, same schema, one transaction): %.3f s = %.0f files/s\n", s,
                    bodies.size() / s);
    }

    // The helper started by the first extract_pdf_text call has no more work once the PDF sets are
    // done.
    stop_pdf_helper();
    // ctx still has index.sqlite open at this point; POSIX systems allow an open file to be
    // unlinked, so the folder can go first.
    if (remove_dir) fs::remove_all(dir);
    return 0;
}
