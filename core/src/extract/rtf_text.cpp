#include "extract/rtf_text.h"

namespace nalvo {

std::string rtf_to_text(std::string) { return {}; }

}  // namespace nalvo
