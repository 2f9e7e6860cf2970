/*
 * Walks the text with a byte cursor that the caller keeps between calls: each splitter decodes
 * ahead on a copy of pos and commits the copy only for characters it consumes, and all_words
 * repeats one splitter from position 0 until it yields nothing.
 */
#include "search/query_words.h"

#include "text/unicode.h"

namespace nalvo {

std::optional<std::string> next_query_word(std::string_view text, std::size_t& pos) {
    while (pos < text.size()) {
        // Skip separators.
        std::size_t i = pos;
        const char32_t c = text::next_char(text, i);
        if (text::is_white_space(c)) {
            pos = i;
            continue;
        }
        const std::size_t start = pos;
        // Reads the character just tested again, as pos has not moved past it, so the word is
        // never empty.
        while (pos < text.size()) {
            std::size_t j = pos;
            if (text::is_white_space(text::next_char(text, j))) break;
            pos = j;
        }
        return std::string(text.substr(start, pos - start));
    }
    return std::nullopt;
}

std::optional<std::string> next_alnum_word(std::string_view text, std::size_t& pos) {
    while (pos < text.size()) {
        std::size_t i = pos;
        if (!text::is_alphanumeric(text::next_char(text, i))) {
            pos = i;
            continue;
        }
        const std::size_t start = pos;
        std::size_t chars = 0;
        while (pos < text.size()) {
            std::size_t j = pos;
            if (!text::is_alphanumeric(text::next_char(text, j))) break;
            pos = j;
            ++chars;
        }
        // The count is of characters, so a lone two-byte letter is dropped too; the outer loop
        // then goes on from pos: "a bc" gives "bc" and leaves pos at 4.
        if (chars >= 2) return std::string(text.substr(start, pos - start));
    }
    return std::nullopt;
}

std::vector<std::string> all_words(std::string_view text,
                                   std::optional<std::string> (*next)(std::string_view, std::size_t&)) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (auto w = next(text, pos)) words.push_back(std::move(*w));
    return words;
}

}  // namespace nalvo
