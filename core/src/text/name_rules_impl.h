// Template part of name_rules.h.
#pragma once

#include "text/unicode.h"

namespace nalvo {

// Walks name once, character by character, and reports a token when the character after it shows
// that it has ended. Ranges are in bytes and begin and end at character borders.
template <typename F>
void for_each_name_token(std::string_view name, F&& f) {
    std::size_t start = 0;
    bool in_token = false;
    bool have_prev = false;
    bool prev_lower = false, prev_alpha = false, prev_numeric = false;
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t at = i;
        const char32_t c = text::next_char(name, i);
        bool alpha, numeric, lower, upper;
        if (c < 0x80) {
            lower = c >= 'a' && c <= 'z';
            upper = c >= 'A' && c <= 'Z';
            alpha = lower || upper;
            numeric = c >= '0' && c <= '9';
        } else {
            alpha = text::is_alphabetic(c);
            numeric = text::is_numeric(c);
            lower = text::is_lowercase(c);
            upper = text::is_uppercase(c);
        }
        if (!alpha && !numeric) {
            if (in_token) f(start, at);
            in_token = false;
        } else {
            // A run of capitals does not split before its last one: PDFReport2024 gives PDFReport
            // and 2024.
            const bool boundary = have_prev && ((prev_lower && upper) || (prev_alpha && numeric) ||
                                                (prev_numeric && alpha));
            if (boundary && in_token) {
                // The same character opens the next token below, so no byte is lost between the
                // two ranges.
                f(start, at);
                in_token = false;
            }
            if (!in_token) {
                start = at;
                in_token = true;
            }
        }
        have_prev = true;
        prev_lower = lower;
        prev_alpha = alpha;
        prev_numeric = numeric;
    }
    // A name that ends inside a token has no following character to close it.
    if (in_token) f(start, name.size());
}

}  // namespace nalvo
