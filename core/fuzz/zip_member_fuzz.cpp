// Fuzzes the archive reader: the input is written to a temporary file and read
// as a word-processing document (fixed members) and as a presentation (slide
// members found by their names).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extract/zip_text.h"

namespace {

const std::string& temp_path() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/nalvo-zip-fuzz-XXXXXX";
        const int fd = ::mkstemp(tmpl.data());
        if (fd < 0) std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(temp_path().c_str()); });
        return tmpl;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = temp_path();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    static const std::vector<std::string> docx = {"word/document.xml", "word/footnotes.xml"};
    static const nalvo::SlidePattern slides{"ppt/slides/slide", ".xml"};
    (void)nalvo::extract_zip_parts(path, docx, std::nullopt);
    (void)nalvo::extract_zip_parts(path, {"content.xml"}, slides);
    return 0;
}
