#include "extract/text_decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "extract/path_open.h"
#include "extract/text_decode_impl.h"

namespace nalvo {

namespace {

// Closes the descriptor on every way out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to len bytes; -1 on an error other than an interrupted call.
ssize_t read_some(int fd, char* p, std::size_t len) {
    for (;;) {
        const ssize_t r = ::read(fd, p, len);
        if (r >= 0 || errno != EINTR) return r;
    }
}

constexpr std::size_t kMinGrow = 64 * 1024;

std::optional<std::string> read_fd_capped(int fd, std::uint64_t cap) {
    std::string buf;
    std::size_t len = 0;
    // The size the file has now, as a first guess of the buffer; the loop below
    // still reads to the end of the file or to the cap, whatever the size was.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap)));
    }
    for (;;) {
        if (len == cap) break;
        if (len == buf.size()) {
            // Full: probe for more before growing, so that a file of exactly the
            // guessed size costs no second, larger buffer.
            char probe[4096];
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof probe, cap - len));
            const ssize_t r = read_some(fd, probe, want);
            if (r < 0) return std::nullopt;
            if (r == 0) break;
            const std::size_t grown = static_cast<std::size_t>(
                std::min<std::uint64_t>(cap, std::max<std::uint64_t>(len * 2, len + kMinGrow)));
            buf.resize(grown);
            std::memcpy(buf.data() + len, probe, static_cast<std::size_t>(r));
            len += static_cast<std::size_t>(r);
            continue;
        }
        const ssize_t r = read_some(fd, buf.data() + len, buf.size() - len);
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        len += static_cast<std::size_t>(r);
    }
    buf.resize(len);
    return buf;
}

}  // namespace

std::optional<std::string> read_file_capped(const std::string& path, std::uint64_t cap) {
    // A plain read-only open: POSIX files are never locked against other writers,
    // renames or deletions, which is what the Windows share mode asks for.
    // O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for
    // regular files.
    Fd f{open_path(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (f.fd < 0) return std::nullopt;
    try {
        return read_fd_capped(f.fd, cap);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

void push_cp1252_char(std::string& text, unsigned char byte) {
    if (byte < 0x80) {
        text.push_back(static_cast<char>(byte));
        return;
    }
    const detail::Cp1252Utf8& e = detail::kCp1252Utf8[byte];
    text.append(e.bytes, e.len);
}

std::string decode_utf16_text(std::string_view bytes, bool big_endian) {
    std::string out;
    const std::size_t units = bytes.size() / 2;
    out.reserve(units + 16);
    detail::OutBuf w(out);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned hi = big_endian ? 0 : 1;  // index of the high byte within a unit
    const unsigned lo = 1 - hi;
    auto unit_at = [&](std::size_t k) -> std::uint32_t {
        return static_cast<std::uint32_t>(p[2 * k + hi]) << 8 | p[2 * k + lo];
    };
    std::size_t k = 0;
    while (k < units) {
#if defined(__SSE2__)
        // Eight ASCII units at a time.
        while (k + 8 <= units) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * k));
            if (big_endian) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
            if (_mm_movemask_epi8(_mm_cmpgt_epi16(v, _mm_set1_epi16(0x7F))) != 0 ||
                _mm_movemask_epi8(_mm_cmplt_epi16(v, _mm_setzero_si128())) != 0)
                break;
            char tmp[16];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(tmp), _mm_packus_epi16(v, v));
            w.put_run(tmp, 8);
            k += 8;
        }
        if (k >= units) break;
#endif
        const std::uint32_t u = unit_at(k);
        if (u < 0x80) {
            w.put(static_cast<char>(u));
            ++k;
        } else if (u < 0xD800 || u > 0xDFFF) {
            w.put_utf8(u);
            ++k;
        } else if (u <= 0xDBFF && k + 1 < units) {
            const std::uint32_t v = unit_at(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                w.put_utf8(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                k += 2;
            } else {
                w.put_utf8(0xFFFD);  // the following unit is decoded by itself
                ++k;
            }
        } else {
            w.put_utf8(0xFFFD);  // a high surrogate as the last unit, or a lone low one
            ++k;
        }
    }
    w.flush();
    return out;
}

std::optional<std::string> decode_text_bytes(std::string_view bytes) {
    const std::size_t n = bytes.size();
    if (n == 0) return std::nullopt;
    const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
    if (n >= 2) {
        if (u[0] == 0xFF && u[1] == 0xFE) return decode_utf16_text(bytes.substr(2), false);
        if (u[0] == 0xFE && u[1] == 0xFF) return decode_utf16_text(bytes.substr(2), true);
    }
    std::string_view rest = bytes;
    if (n >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) rest.remove_prefix(3);

    const std::size_t head = std::min<std::size_t>(rest.size(), 4096);
    if (head > 0 && std::memchr(rest.data(), 0, head) != nullptr) return std::nullopt;

    const detail::Utf8Check check = detail::check_utf8(rest);
    switch (check.status) {
        case detail::Utf8Status::valid:
            return std::string(rest);
        case detail::Utf8Status::cut_at_end:
            return std::string(rest.substr(0, check.valid_prefix));
        case detail::Utf8Status::invalid:
            break;
    }
    return detail::decode_cp1252(rest);
}

}  // namespace nalvo
