#include "extract/legacy_doc.h"

namespace nalvo {

std::string extract_legacy_doc_text(std::string_view) { return {}; }
void keep_text_run(std::string_view, std::string&) {}

}  // namespace nalvo
