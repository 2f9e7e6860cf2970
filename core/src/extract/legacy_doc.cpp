#include "extract/legacy_doc.h"

#include <array>
#include <cstdint>

#include "extract/text_decode.h"
#include "extract/text_decode_impl.h"
#include "text/unicode.h"

namespace nalvo {

namespace {

constexpr std::size_t kMinUnits = 8;       // pass 1: characters
constexpr std::size_t kMinUtf8Bytes = 12;  // pass 2: bytes of the run's UTF-8 form

bool accepted_unit(std::uint32_t u) {
    return (u >= 0x0020 && u <= 0x007E) || (u >= 0x00A0 && u <= 0x02FE) || (u >= 0x2010 && u <= 0x2026);
}

// Pass 2: the UTF-8 length of each accepted byte's Windows-1252 character, 0 for
// a byte that ends the run.
constexpr std::array<unsigned char, 256> make_byte_lengths() {
    std::array<unsigned char, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        const bool accepted = (b >= 0x20 && b <= 0x7E) || (b >= 0x91 && b <= 0xFF);
        t[b] = accepted ? detail::kCp1252Utf8[b].len : 0;
    }
    return t;
}
constexpr std::array<unsigned char, 256> kByteLen = make_byte_lengths();

// Pass 1: UTF-16LE code units at even offsets.
void scan_utf16(const unsigned char* p, std::size_t n, std::string& run, std::string& out) {
    const std::size_t units = n / 2;
    std::size_t start = 0;  // first unit of the current run
    auto offer = [&](std::size_t end) {
        if (end - start < kMinUnits) return;
        run.clear();
        for (std::size_t k = start; k < end; ++k) {
            const std::uint32_t u = p[2 * k] | static_cast<std::uint32_t>(p[2 * k + 1]) << 8;
            text::append_utf8(run, u);
        }
        keep_text_run(run, out);
    };
    for (std::size_t k = 0; k < units; ++k) {
        const std::uint32_t u = p[2 * k] | static_cast<std::uint32_t>(p[2 * k + 1]) << 8;
        if (!accepted_unit(u)) {
            offer(k);
            start = k + 1;
        }
    }
    offer(units);
}

// Pass 2: Windows-1252 bytes.
void scan_cp1252(const unsigned char* p, std::size_t n, std::string& run, std::string& out) {
    std::size_t start = 0;     // first byte of the current run
    std::size_t utf8_len = 0;  // UTF-8 length of the current run
    auto offer = [&](std::size_t end) {
        if (utf8_len < kMinUtf8Bytes) return;
        run.clear();
        for (std::size_t k = start; k < end; ++k) push_cp1252_char(run, p[k]);
        keep_text_run(run, out);
    };
    for (std::size_t k = 0; k < n; ++k) {
        const unsigned len = kByteLen[p[k]];
        if (len == 0) {
            offer(k);
            start = k + 1;
            utf8_len = 0;
        } else {
            utf8_len += len;
        }
    }
    offer(n);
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
    if (!space || letters * 10 < chars * 6) return;
    output.append(text::trim(run));
    output.push_back('\n');
}

std::string extract_legacy_doc_text(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string out;
    std::string run;
    scan_utf16(p, bytes.size(), run, out);
    scan_cp1252(p, bytes.size(), run, out);
    return out;
}

}  // namespace nalvo
