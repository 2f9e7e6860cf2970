// Two pure rules on one file or folder name: the word tokens of a name (stored
// in the full-text index and matched by name search, so that "report" finds
// MyReport2024.docx), and the walk's skip rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nalvo {

// Lower-case word tokens in name order. Non-alphanumeric characters separate
// tokens; a new token also starts at a small-to-capital change and between
// letters and digits.
std::vector<std::string> tokenize_name(std::string_view name);

// Calls f(begin, end) with the byte range of each token in name, before
// lower-casing. tokenize_name lower-cases each range as a whole.
template <typename F>
void for_each_name_token(std::string_view name, F&& f);

// True for names the index leaves out, with everything below them: names that
// start with "." or "~$", and the fixed list of tool and system folders.
bool is_skipped_name(std::string_view name);

}  // namespace nalvo

#include "text/name_rules_impl.h"
