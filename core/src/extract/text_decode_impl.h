// Internals of the text decoders shared by the text, RTF and legacy Word
// extractors: the Windows-1252 table in UTF-8 form, a small buffered writer, the
// bulk UTF-8 check and the Windows-1252 decoder. Not part of the core's interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nalvo::detail {

// The UTF-8 form of the Windows-1252 character of one byte.
struct Cp1252Utf8 {
    char bytes[3];
    unsigned char len;
};

constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0020, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0020, 0x017D, 0x0020,  // 88..8F
    0x0020, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0020, 0x017E, 0x0178,  // 98..9F
};

constexpr char32_t cp1252_char(unsigned char b) {
    return (b >= 0x80 && b <= 0x9F) ? char32_t{kCp1252High[b - 0x80]} : char32_t{b};
}

constexpr Cp1252Utf8 cp1252_entry(unsigned char b) {
    const char32_t c = cp1252_char(b);
    Cp1252Utf8 e{{0, 0, 0}, 0};
    if (c < 0x80) {
        e.bytes[0] = static_cast<char>(c);
        e.len = 1;
    } else if (c < 0x800) {
        e.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
        e.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
        e.len = 2;
    } else {
        e.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
        e.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        e.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
        e.len = 3;
    }
    return e;
}

constexpr std::array<Cp1252Utf8, 256> make_cp1252_table() {
    std::array<Cp1252Utf8, 256> t{};
    for (unsigned b = 0; b < 256; ++b) t[b] = cp1252_entry(static_cast<unsigned char>(b));
    return t;
}

inline constexpr std::array<Cp1252Utf8, 256> kCp1252Utf8 = make_cp1252_table();

// Appends to a string through a small local buffer, so that the per-character
// cost is a store, not a call into std::string.
class OutBuf {
public:
    explicit OutBuf(std::string& out) : out_(out) {}
    OutBuf(const OutBuf&) = delete;
    OutBuf& operator=(const OutBuf&) = delete;
    ~OutBuf() { flush(); }

    void put(char c) {
        if (pos_ == kSize) flush();
        buf_[pos_++] = c;
    }
    void put_cp1252(unsigned char b) {
        const Cp1252Utf8& e = kCp1252Utf8[b];
        if (pos_ + 3 > kSize) flush();
        std::memcpy(buf_ + pos_, e.bytes, 3);  // a fixed-size copy; only len bytes count
        pos_ += e.len;
    }
    // A scalar value (the caller has excluded surrogates and values above U+10FFFF).
    void put_utf8(std::uint32_t c) {
        if (pos_ + 4 > kSize) flush();
        char* t = buf_ + pos_;
        if (c < 0x80) {
            t[0] = static_cast<char>(c);
            pos_ += 1;
        } else if (c < 0x800) {
            t[0] = static_cast<char>(0xC0 | (c >> 6));
            t[1] = static_cast<char>(0x80 | (c & 0x3F));
            pos_ += 2;
        } else if (c < 0x10000) {
            t[0] = static_cast<char>(0xE0 | (c >> 12));
            t[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            t[2] = static_cast<char>(0x80 | (c & 0x3F));
            pos_ += 3;
        } else {
            t[0] = static_cast<char>(0xF0 | (c >> 18));
            t[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            t[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            t[3] = static_cast<char>(0x80 | (c & 0x3F));
            pos_ += 4;
        }
    }
    // A run of bytes appended as they are.
    void put_run(const char* p, std::size_t n) {
        if (n <= kSize - pos_) {
            std::memcpy(buf_ + pos_, p, n);
            pos_ += n;
            return;
        }
        flush();
        out_.append(p, n);
    }
    void flush() {
        if (pos_ != 0) out_.append(buf_, pos_);
        pos_ = 0;
    }

private:
    static constexpr std::size_t kSize = 4096;
    std::string& out_;
    std::size_t pos_ = 0;
    char buf_[kSize];
};

// The number of leading bytes of p[0..n) below 0x80, examined eight at a time.
inline std::size_t ascii_prefix(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (i + 16 <= n) {
        std::uint64_t a, b;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 8);
        if ((a | b) & kHigh) break;
        i += 16;
    }
    while (i + 8 <= n) {
        std::uint64_t a;
        std::memcpy(&a, p + i, 8);
        if (a & kHigh) {
            // Little-endian: the lowest set high bit is the first such byte.
            static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
            return i + static_cast<std::size_t>(__builtin_ctzll(a & kHigh) / 8);
        }
        i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

enum class Utf8Status { valid, invalid, cut_at_end };

struct Utf8Check {
    Utf8Status status;
    std::size_t valid_prefix;  // cut_at_end: where the cut sequence starts
};

// Classifies s as well-formed UTF-8 (Unicode's table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF), as
// well-formed but for a sequence that its end cuts off (the bytes present are a
// proper prefix of a well-formed sequence), or as invalid.
inline Utf8Check check_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto cont = [&](std::size_t k, unsigned char lo, unsigned char hi) { return p[k] >= lo && p[k] <= hi; };
    while (i < n) {
        if (p[i] < 0x80) {
            i += ascii_prefix(p + i, n - i);
            if (i >= n) break;
        }
        // Runs of two-byte characters (Latin, Greek, Cyrillic, Hebrew, Arabic
        // text) in a tight loop.
        while (i + 1 < n && static_cast<unsigned char>(p[i] - 0xC2) < 0x1E && (p[i + 1] & 0xC0) == 0x80) i += 2;
        if (i >= n) break;
        if (p[i] < 0x80) continue;
        const unsigned char b = p[i];
        std::size_t need;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b < 0xC2) {
            return {Utf8Status::invalid, 0};  // a continuation byte, or C0/C1 (always overlong)
        } else if (b < 0xE0) {
            need = 1;
        } else if (b < 0xF0) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;       // no overlong three-byte forms
            else if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b < 0xF5) {
            need = 3;
            if (b == 0xF0) lo = 0x90;       // no overlong four-byte forms
            else if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return {Utf8Status::invalid, 0};
        }
        if (i + 1 >= n) return {Utf8Status::cut_at_end, i};
        if (!cont(i + 1, lo, hi)) return {Utf8Status::invalid, 0};
        for (std::size_t k = 2; k <= need; ++k) {
            if (i + k >= n) return {Utf8Status::cut_at_end, i};
            if (!cont(i + k, 0x80, 0xBF)) return {Utf8Status::invalid, 0};
        }
        i += need + 1;
    }
    return {Utf8Status::valid, n};
}

// Every byte of s through the Windows-1252 table, in order; ASCII runs are copied whole.
inline std::string decode_cp1252(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8 + 16);
    OutBuf w(out);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = ascii_prefix(p + i, n - i);
        if (run != 0) {
            w.put_run(s.data() + i, run);
            i += run;
            if (i >= n) break;
        }
        w.put_cp1252(p[i]);
        ++i;
    }
    w.flush();
    return out;
}

}  // namespace nalvo::detail
