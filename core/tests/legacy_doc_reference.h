// The legacy Word scan written plainly, for the tests and the fuzz target to
// compare the extractor with.
#pragma once

#include <string>
#include <string_view>

#include "extract/legacy_doc.h"
#include "extract/text_decode.h"
#include "text/unicode.h"

namespace nalvo::testing {

// The scan written out step by step: build each run, offer it to
// keep_text_run. The extractor, which decodes only the runs it keeps, must agree.
inline std::string reference_legacy_doc_text(std::string_view bytes) {
    std::string out, run;
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned u = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
        if ((u >= 0x20 && u <= 0x7E) || (u >= 0xA0 && u <= 0x2FE) || (u >= 0x2010 && u <= 0x2026)) {
            nalvo::text::append_utf8(run, u);
            ++count;
        } else {
            if (count >= 8) nalvo::keep_text_run(run, out);
            run.clear();
            count = 0;
        }
    }
    if (count >= 8) nalvo::keep_text_run(run, out);
    run.clear();
    for (unsigned char b : bytes) {
        if ((b >= 0x20 && b <= 0x7E) || b >= 0x91) {
            nalvo::push_cp1252_char(run, b);
        } else {
            if (run.size() >= 12) nalvo::keep_text_run(run, out);
            run.clear();
        }
    }
    if (run.size() >= 12) nalvo::keep_text_run(run, out);
    return out;
}

}  // namespace nalvo::testing
