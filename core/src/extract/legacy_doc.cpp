#include "extract/legacy_doc.h"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "extract/text_decode.h"
#include "extract/text_decode_impl.h"
#include "text/unicode.h"

namespace nalvo {

namespace {

constexpr std::size_t kMinUnits = 8;       // pass 1: characters
constexpr std::size_t kMinUtf8Bytes = 12;  // pass 2: bytes of the run's UTF-8 form
// Pass 2: a run shorter than this many bytes cannot reach 12 UTF-8 bytes (a
// Windows-1252 character takes at most three).
constexpr std::size_t kMinBytes = 4;

// How the scans work. Each pass classifies its units (pass 1) or bytes (pass 2)
// 64 at a time into a bit mask of accepted positions and finds the maximal runs
// of set bits; only a run long enough to be offered is looked at character by
// character: its letters, its spaces and its trim are counted with the tables
// below, and only a run that passes is decoded into the output. The result is
// exactly that of building every run and offering it to keep_text_run.
enum : unsigned char { kAccepted = 1, kLetter = 2, kSpace = 4, kWhite = 8 };

unsigned char char_flags(char32_t c) {
    unsigned char f = kAccepted;
    if (text::is_alphabetic(c)) f |= kLetter;
    if (c == U' ') f |= kSpace;
    if (text::is_white_space(c)) f |= kWhite;
    return f;
}

bool accepted_unit(std::uint32_t u) {
    return (u >= 0x0020 && u <= 0x007E) || (u >= 0x00A0 && u <= 0x02FE) || (u >= 0x2010 && u <= 0x2026);
}

bool accepted_byte(unsigned char b) { return (b >= 0x20 && b <= 0x7E) || b >= 0x91; }

struct Tables {
    // Pass 1: flags of a unit, by its high byte and then its low byte; every high
    // byte other than 0x00..0x02 and 0x20 leads to the page of zeros.
    std::array<std::array<unsigned char, 256>, 5> pages{};  // 0..2: U+0000..U+02FF, 3: U+20xx, 4: zeros
    std::array<unsigned char, 256> page_of{};
    // Pass 2: flags of each byte's Windows-1252 character and its UTF-8 length.
    std::array<unsigned char, 256> byte{};
    std::array<unsigned char, 256> byte_len{};
    Tables() {
        page_of.fill(4);
        page_of[0] = 0;
        page_of[1] = 1;
        page_of[2] = 2;
        page_of[0x20] = 3;
        for (char32_t u = 0; u < 0x2100; ++u)
            if (accepted_unit(u)) pages[page_of[u >> 8]][u & 0xFF] = char_flags(u);
        for (unsigned b = 0; b < 256; ++b) {
            if (accepted_byte(static_cast<unsigned char>(b))) {
                byte[b] = char_flags(detail::cp1252_char(static_cast<unsigned char>(b)));
                byte_len[b] = detail::kCp1252Utf8[b].len;
            }
        }
    }
    unsigned char unit(const unsigned char* q) const { return pages[page_of[q[1]]][q[0]]; }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

bool passes(std::size_t letters, std::size_t chars, bool space) { return space && letters * 10 >= chars * 6; }

std::uint32_t unit_at(const unsigned char* p, std::size_t k) {
    return p[2 * k] | static_cast<std::uint32_t>(p[2 * k + 1]) << 8;
}

// ---- accepted-position masks, 64 positions at a time ----------------------

// Bit i: unit k + i (the bytes at 2(k + i) and 2(k + i) + 1) is accepted; count <= 64.
std::uint64_t unit_mask(const unsigned char* p, std::size_t k, std::size_t count) {
    std::uint64_t m = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // As signed 16-bit numbers the three accepted ranges are all positive.
    const __m128i lo1 = _mm_set1_epi16(0x001F), hi1 = _mm_set1_epi16(0x007F);
    const __m128i lo2 = _mm_set1_epi16(0x009F), hi2 = _mm_set1_epi16(0x02FF);
    const __m128i lo3 = _mm_set1_epi16(0x200F), hi3 = _mm_set1_epi16(0x2027);
    auto accept8 = [&](const unsigned char* q) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i a = _mm_and_si128(_mm_cmpgt_epi16(u, lo1), _mm_cmplt_epi16(u, hi1));
        const __m128i b = _mm_and_si128(_mm_cmpgt_epi16(u, lo2), _mm_cmplt_epi16(u, hi2));
        const __m128i c = _mm_and_si128(_mm_cmpgt_epi16(u, lo3), _mm_cmplt_epi16(u, hi3));
        return _mm_or_si128(_mm_or_si128(a, b), c);
    };
    for (; i + 16 <= count; i += 16) {
        const unsigned char* q = p + 2 * (k + i);
        const __m128i packed = _mm_packs_epi16(accept8(q), accept8(q + 16));
        m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(packed))) << i;
    }
#endif
    for (; i < count; ++i) m |= static_cast<std::uint64_t>(accepted_unit(unit_at(p, k + i))) << i;
    return m;
}

// Bit i: byte k + i is accepted; count <= 64.
std::uint64_t byte_mask(const unsigned char* p, std::size_t k, std::size_t count) {
    std::uint64_t m = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // As signed bytes: 0x20..0x7E is 32..126, 0x91..0xFF is -111..-1.
    const __m128i lo1 = _mm_set1_epi8(0x1F), hi1 = _mm_set1_epi8(0x7F);
    const __m128i lo2 = _mm_set1_epi8(static_cast<char>(0x90)), zero = _mm_setzero_si128();
    for (; i + 16 <= count; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + i));
        const __m128i ascii = _mm_and_si128(_mm_cmpgt_epi8(b, lo1), _mm_cmplt_epi8(b, hi1));
        const __m128i high = _mm_and_si128(_mm_cmpgt_epi8(b, lo2), _mm_cmplt_epi8(b, zero));
        m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ascii, high)))) << i;
    }
#endif
    for (; i < count; ++i) m |= static_cast<std::uint64_t>(accepted_byte(p[k + i])) << i;
    return m;
}

// Bits that start a run of at least min_len set bits lying wholly inside m
// (min_len a power of two).
std::uint64_t long_run_starts(std::uint64_t m, unsigned min_len) {
    for (unsigned s = 1; s < min_len; s <<= 1) m &= m >> s;
    return m;
}

// Calls offer(start, end) for every maximal run of accepted positions of at least
// min_len positions among the count positions; mask_of(k, c) gives the mask of
// the c <= 64 positions from k.
template <typename MaskOf, typename Offer>
void for_each_long_run(std::size_t count, unsigned min_len, MaskOf mask_of, Offer offer) {
    bool in_run = false;  // a run that started in an earlier block goes on
    std::size_t start = 0;
    for (std::size_t base = 0; base < count; base += 64) {
        const std::size_t width = count - base < 64 ? count - base : 64;
        std::uint64_t m = mask_of(base, width);
        const std::uint64_t valid = width == 64 ? ~0ULL : (1ULL << width) - 1;
        unsigned pos = 0;
        if (in_run) {
            const std::uint64_t gaps = ~m & valid;
            if (gaps == 0) continue;  // the run covers the whole block
            pos = static_cast<unsigned>(__builtin_ctzll(gaps));
            if (base + pos - start >= min_len) offer(start, base + pos);
            in_run = false;
            m &= ~0ULL << pos;  // pos < 64 here
        }
        if (m == 0) continue;
        // The run that reaches the top of the block goes on into the next block
        // (or ends with the positions); the runs below it end inside the block.
        const std::uint64_t at_top = m << (64 - width);  // position width - 1 at bit 63
        const unsigned top = ~at_top == 0 ? 64 : static_cast<unsigned>(__builtin_clzll(~at_top));
        std::uint64_t inner = m;
        if (top > 0) {
            in_run = true;
            start = base + width - top;
            inner = top == width ? 0 : m & ((1ULL << (width - top)) - 1);
        }
        if (long_run_starts(inner, min_len) == 0) continue;  // no run inside is long enough
        while (inner != 0) {
            const unsigned s = static_cast<unsigned>(__builtin_ctzll(inner));
            const std::uint64_t rest = ~(inner >> s);  // zero bits from s on, as ones
            const unsigned len = static_cast<unsigned>(__builtin_ctzll(rest));  // rest != 0: inner has a zero top
            if (len >= min_len) offer(base + s, base + s + len);
            inner &= (s + len >= 64) ? 0 : ~0ULL << (s + len);
        }
    }
    if (in_run && count - start >= min_len) offer(start, count);
}

// ---- offers ---------------------------------------------------------------

#if defined(__SSE2__)
constexpr std::array<unsigned char, 256> make_popcount8() {
    std::array<unsigned char, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>((i & 1) + t[i >> 1]);
    return t;
}
constexpr std::array<unsigned char, 256> kPopcount8 = make_popcount8();

// Eight units at q as ASCII bytes, when all of them are below 0x80.
bool ascii_units8(const unsigned char* q, __m128i& bytes8) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    if (_mm_movemask_epi8(_mm_cmpgt_epi16(u, _mm_set1_epi16(0x7F))) != 0) return false;
    bytes8 = _mm_packus_epi16(u, u);
    return true;
}
#endif

// Pass 1, a run of units [s, e) of at least 8: keep_text_run's tests and trim.
void offer_utf16(const unsigned char* p, std::size_t s, std::size_t e, const Tables& t, detail::OutBuf& out) {
    std::size_t letters = 0;
    unsigned any = 0;
    std::size_t k = s;
#if defined(__SSE2__)
    // ASCII units eight at a time: a letter is (u | 0x20) in a..z.
    for (; k + 8 <= e; k += 8) {
        __m128i b;
        if (!ascii_units8(p + 2 * k, b)) {
            for (std::size_t j = k; j < k + 8; ++j) {
                const unsigned f = t.unit(p + 2 * j);
                letters += f >> 1 & 1;
                any |= f;
            }
            continue;
        }
        const __m128i folded = _mm_sub_epi8(_mm_or_si128(b, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
        // folded as signed: letters are 0..25; compare (folded < 26) && (folded >= 0).
        const __m128i is_letter = _mm_and_si128(_mm_cmplt_epi8(folded, _mm_set1_epi8(26)),
                                                _mm_cmpgt_epi8(folded, _mm_set1_epi8(-1)));
        letters += kPopcount8[_mm_movemask_epi8(is_letter) & 0xFF];
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8(' '))) & 0xFF) any |= kSpace;
    }
#endif
    for (; k < e; ++k) {
        const unsigned f = t.unit(p + 2 * k);
        letters += f >> 1 & 1;
        any |= f;
    }
    if (!passes(letters, e - s, (any & kSpace) != 0)) return;
    while (s < e && (t.unit(p + 2 * s) & kWhite)) ++s;
    while (e > s && (t.unit(p + 2 * (e - 1)) & kWhite)) --e;
    k = s;
#if defined(__SSE2__)
    for (; k + 8 <= e;) {
        __m128i b;
        if (ascii_units8(p + 2 * k, b)) {
            char tmp[16];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(tmp), b);
            out.put_run(tmp, 8);
            k += 8;
            continue;
        }
        for (const std::size_t stop = k + 8; k < stop; ++k) out.put_utf8(unit_at(p, k));
    }
#endif
    for (; k < e; ++k) out.put_utf8(unit_at(p, k));
    out.put('\n');
}

// Pass 2, a run of bytes [s, e) of at least 4: the UTF-8 length, then as pass 1.
void offer_cp1252(const unsigned char* p, std::size_t s, std::size_t e, const Tables& t, detail::OutBuf& out) {
    std::size_t utf8_len = 0, letters = 0;
    unsigned any = 0;
    for (std::size_t k = s; k < e; ++k) {
        const unsigned f = t.byte[p[k]];
        utf8_len += t.byte_len[p[k]];
        letters += f >> 1 & 1;
        any |= f;
    }
    if (utf8_len < kMinUtf8Bytes || !passes(letters, e - s, (any & kSpace) != 0)) return;
    while (s < e && (t.byte[p[s]] & kWhite)) ++s;
    while (e > s && (t.byte[p[e - 1]] & kWhite)) --e;
    while (s < e) {
        const std::size_t run = detail::ascii_prefix(p + s, e - s);
        out.put_run(reinterpret_cast<const char*>(p + s), run);
        s += run;
        if (s < e) out.put_cp1252(p[s++]);
    }
    out.put('\n');
}

}  // namespace

void keep_text_run(std::string_view run, std::string& output) {
    if (run.empty()) return;
    std::size_t letters = 0;
    std::size_t chars = 0;
    bool space = false;
    std::size_t i = 0;
    while (i < run.size()) {
        const char32_t c = text::next_char(run, i);
        ++chars;
        if (c == U' ') space = true;
        else if (text::is_alphabetic(c)) ++letters;
    }
    if (!passes(letters, chars, space)) return;
    output.append(text::trim(run));
    output.push_back('\n');
}

std::string extract_legacy_doc_text(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const Tables& t = tables();
    std::string text;
    {
        detail::OutBuf out(text);
        // Pass 1: UTF-16LE units at even offsets, runs of 8 characters or more.
        for_each_long_run(
            n / 2, kMinUnits, [&](std::size_t k, std::size_t c) { return unit_mask(p, k, c); },
            [&](std::size_t s, std::size_t e) { offer_utf16(p, s, e, t, out); });
        // Pass 2: Windows-1252 bytes, runs of 12 UTF-8 bytes or more.
        for_each_long_run(
            n, kMinBytes, [&](std::size_t k, std::size_t c) { return byte_mask(p, k, c); },
            [&](std::size_t s, std::size_t e) { offer_cp1252(p, s, e, t, out); });
    }
    return text;
}

}  // namespace nalvo
