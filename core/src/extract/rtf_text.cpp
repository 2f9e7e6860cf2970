/*
 * Turns RTF bytes into UTF-8 text with one index that moves forward through the input, choosing
 * the action for each position from a table of byte classes. Groups need no stack: a depth counter
 * and the depth at which dropping began are enough to tell when output resumes. Brackets and
 * control sequences update that state, and text runs and escapes consult it before writing. Output
 * goes through the buffered writer of the shared decoder header, which also maps bytes from 0x80
 * up as Windows-1252.
 */
#include "extract/rtf_text.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "extract/text_decode_impl.h"

namespace nalvo {

namespace {

// Byte classes of the pass: every byte that is not one of these four is text.
enum : unsigned char { kText = 0, kLineBreak, kOpen, kClose, kBackslash };

// Value-initialisation leaves unlisted bytes at 0, which is kText; the run scanners rely on that
// when they test a class with a plain negation.
constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> t{};
    t['\r'] = kLineBreak;
    t['\n'] = kLineBreak;
    t['{'] = kOpen;
    t['}'] = kClose;
    t['\\'] = kBackslash;
    return t;
}
constexpr std::array<unsigned char, 256> kClass = make_classes();

// Setting bit 0x20 folds upper case onto lower, and the cast wraps anything below 'a' to a large
// number, so one comparison covers both ends: '@' becomes 0x60, then 255, and is rejected.
bool is_letter(unsigned char b) { return static_cast<unsigned char>((b | 0x20) - 'a') < 26; }
bool is_digit(unsigned char b) { return static_cast<unsigned char>(b - '0') < 10; }

int hex_value(unsigned char b) {
    if (is_digit(b)) return b - '0';
    const unsigned char l = b | 0x20;
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

// The 22 destination words whose group is dropped when they open it.
bool is_destination(std::string_view w) {
    static constexpr std::string_view kWords[] = {
        "info",      "pict",      "header",    "footer",       "object",            "fonttbl",
        "headerl",   "headerr",   "footerl",   "footerr",      "rsidtbl",           "mmathPr",
        "colortbl",  "xmlnstbl",  "themedata", "datastore",    "listtable",         "generator",
        "stylesheet", "latentstyles", "listoverridetable", "colorschememapping",
    };
    // The shortest words have 4 letters and the longest, colorschememapping, has 18. A word
    // outside these bounds added to the list would never match unless they are widened too.
    if (w.size() < 4 || w.size() > 18) return false;
    for (std::string_view d : kWords)
        if (d == w) return true;
    return false;
}

// Index of the first byte at or after i that is not text (or n).
std::size_t text_run_end(const unsigned char* p, std::size_t i, std::size_t n) {
    while (i + 4 <= n && !kClass[p[i]] && !kClass[p[i + 1]] && !kClass[p[i + 2]] && !kClass[p[i + 3]]) i += 4;
    while (i < n && !kClass[p[i]]) ++i;
    return i;
}

// Index of the first brace or backslash at or after i (or n): while skipping,
// text bytes and line breaks alike have no effect but to end group start.
std::size_t skipped_run_end(const unsigned char* p, std::size_t i, std::size_t n) {
    // Depends on the enum order: text and line breaks must stay below kOpen, braces and the
    // backslash at or above it.
    auto stop = [](unsigned char b) { return kClass[b] >= kOpen; };
    while (i + 4 <= n && !stop(p[i]) && !stop(p[i + 1]) && !stop(p[i + 2]) && !stop(p[i + 3])) i += 4;
    while (i < n && !stop(p[i])) ++i;
    return i;
}

}  // namespace

std::string rtf_to_text(std::string bytes) {
    // The unsigned view matters for the table lookups, since a plain char from 0x80 up could be a
    // negative index.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();

    std::size_t pos = 0;
    std::uint64_t depth = 0;
    // True only directly after an opening brace; even a line break clears it.
    bool group_start = false;
    bool skipping = false;
    // Meaningful only while skipping is true.
    std::uint64_t skip_depth = 0;
    bool skip_next = false;

    std::string text;
    {
        // The writer's destructor flushes its last bytes into text, so this block has to close
        // before text is returned.
        detail::OutBuf out(text);
        auto start_skip = [&] {
            // A nested destination must not move the recorded depth, or its closing brace would
            // end the outer skip too early.
            if (!skipping) {
                skip_depth = depth;
                skipping = true;
            }
        };

        while (pos < n) {
            switch (kClass[p[pos]]) {
                case kLineBreak:
                    ++pos;
                    group_start = false;
                    break;

                case kOpen:
                    ++depth;
                    ++pos;
                    group_start = true;
                    break;

                case kClose:
                    // Compared before the decrement because skip_depth was taken inside the group.
                    // In "{a{\pict b}c}" skipping starts at depth 2, the first closing brace ends
                    // it there, and the result is "ac".
                    if (skipping && depth == skip_depth) skipping = false;
                    // A surplus closing brace leaves the depth at 0 instead of wrapping it round.
                    if (depth > 0) --depth;
                    ++pos;
                    group_start = false;
                    break;

                case kText: {
                    group_start = false;
                    if (skipping) {
                        pos = skipped_run_end(p, pos, n);
                        break;
                    }
                    if (skip_next) {  // the fallback character of a Unicode escape
                        skip_next = false;
                        ++pos;
                        break;
                    }
                    const std::size_t end = text_run_end(p, pos, n);
                    // Alternates between copying an ASCII stretch, which may be empty, and
                    // converting a single high byte.
                    while (pos < end) {
                        const std::size_t run = detail::ascii_prefix(p + pos, end - pos);
                        out.put_run(bytes.data() + pos, run);
                        pos += run;
                        if (pos < end) out.put_cp1252(p[pos++]);
                    }
                    break;
                }

                case kBackslash: {
                    if (pos + 1 >= n) {  // a backslash as the last byte ends the pass
                        pos = n;
                        break;
                    }
                    const unsigned char c = p[pos + 1];
                    if (is_letter(c)) {
                        // Control word: letters, an optional signed parameter, one optional space.
                        const std::size_t start = pos + 1;
                        std::size_t q = start;
                        while (q < n && is_letter(p[q])) ++q;
                        const std::string_view word(bytes.data() + start, q - start);
                        bool has_param = false;
                        std::int64_t param = 0;
                        if (q < n && (p[q] == '-' || is_digit(p[q]))) {
                            const bool negative = p[q] == '-';
                            if (negative) ++q;
                            std::uint64_t magnitude = 0;
                            bool too_big = false;
                            std::size_t digits = 0;
                            while (q < n && is_digit(p[q])) {
                                // Digits past the limit are still stepped over so that they don't
                                // appear as text, while magnitude stops growing and cannot
                                // overflow however long the number is.
                                if (!too_big) {
                                    magnitude = magnitude * 10 + (p[q] - '0');
                                    if (magnitude > 2147483648ULL) too_big = true;
                                }
                                ++digits;
                                ++q;
                            }
                            // The range is that of a signed 32-bit integer, so 2147483648 counts
                            // only with a minus sign. Otherwise the word is treated as having no
                            // parameter.
                            if (digits > 0 && !too_big && (negative || magnitude <= 2147483647ULL)) {
                                has_param = true;
                                param = negative ? -static_cast<std::int64_t>(magnitude)
                                                 : static_cast<std::int64_t>(magnitude);
                            }
                        }
                        if (q < n && p[q] == ' ') ++q;
                        pos = q;

                        // Elsewhere in a group a destination word falls through to the branch
                        // below, matches nothing and has no effect.
                        if (group_start && is_destination(word)) {
                            start_skip();
                        } else if (!skipping) {
                            if (word == "par" || word == "row" || word == "line" || word == "sect" ||
                                word == "page") {
                                out.put('\n');
                            } else if (word == "tab" || word == "cell") {
                                out.put(' ');
                            } else if (word == "u" && has_param) {
                                // Negative parameters stand for the upper half of the 16-bit
                                // range: -3913 becomes 61623, or U+F0B7.
                                const std::int32_t value =
                                    static_cast<std::int32_t>(param < 0 ? param + 65536 : param);
                                // put_utf8 requires a scalar value, so surrogates and out-of-range
                                // numbers write nothing, though their fallback is still skipped.
                                if (value >= 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF))
                                    out.put_utf8(static_cast<std::uint32_t>(value));
                                skip_next = true;
                            }
                        }
                        // Cleared only now, as the destination test above needs the value left by
                        // the brace.
                        group_start = false;
                        break;
                    }

                    // Control symbol.
                    group_start = false;
                    switch (c) {
                        case '\\':
                        case '{':
                        case '}':
                            if (!skipping) out.put(static_cast<char>(c));
                            pos += 2;
                            break;
                        case '~':
                            if (!skipping) out.put(' ');
                            pos += 2;
                            break;
                        // Unlike a destination word, this starts the skip wherever it stands in
                        // the group.
                        case '*':
                            start_skip();
                            pos += 2;
                            break;
                        case '\'': {
                            // The subtraction cannot wrap, since the check at the top of this case
                            // ensures pos + 2 <= n.
                            if (n - (pos + 2) < 2) {  // fewer than two bytes after the apostrophe
                                pos = n;
                                break;
                            }
                            const int h1 = hex_value(p[pos + 2]);
                            const int h2 = hex_value(p[pos + 3]);
                            // "\'e9" gives 14 * 16 + 9 = 233, written as é; a plus sign in place
                            // of the first digit leaves the second as the value. A value still at
                            // -1 writes nothing.
                            int value = -1;
                            if (h1 >= 0 && h2 >= 0) value = h1 * 16 + h2;
                            else if (p[pos + 2] == '+' && h2 >= 0) value = h2;
                            if (value >= 0 && !skipping) {
                                if (skip_next) skip_next = false;
                                else out.put_cp1252(static_cast<unsigned char>(value));
                            }
                            pos += 4;
                            break;
                        }
                        default:  // both bytes dropped
                            pos += 2;
                            break;
                    }
                    break;
                }
            }
        }
    }
    // Swapping with an empty string gives up the buffer, which clear() need not do; p points into
    // it and must not be used afterwards.
    std::string().swap(bytes);  // the input is released when the pass ends
    return text;
}

}  // namespace nalvo
