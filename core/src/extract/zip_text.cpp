/*
 * Turns a ZIP archive's XML members into one string in a single pass: open the archive, settle the
 * list of member names, then read, check and scan them one after another. Reading a member and
 * scanning its text are separate steps, so a member that fails partway leaves no partial text in
 * the output. The state shared across members is the output string and a running count of
 * decompressed bytes; both are compared with limits between members and can end the loop early.
 * The scanner works on tags and character data alone and knows nothing of ZIP.
 */
#include "extract/zip_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "extract/path_open.h"
#include "text/unicode.h"

namespace nalvo {

namespace {

// Decompressed bytes read from all members of one archive together. A document
// needs a small part of this; the budget only stops archives built to be
// expensive (thousands of slide entries, each inflating to the member cap, or
// one member listed many times), which would otherwise keep the indexer busy
// for minutes.
constexpr std::uint64_t kZipTotalBudget = 10 * kZipMemberCap;

// Discards instead of closing because the archive is opened read-only and has nothing to write
// back. Discarding also releases the source and with it the FILE and descriptor underneath.
struct ArchiveCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// A Member must be gone before its Archive is discarded. read_member keeps its handle local while
// the caller holds the archive, which gives that order.
struct MemberCloser {
    void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using Member = std::unique_ptr<zip_file_t, MemberCloser>;

// Opens the file read-only (not following it when it is no regular file, so a
// FIFO under a document's name cannot block) and reads its central directory.
Archive open_archive(const std::string& path) {
    const int fd = open_path(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    // The type is checked on the open descriptor, not on the path, so the file tested is the file
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // O_NONBLOCK was needed only to keep the open itself from blocking; later reads go through
    // stdio as ordinary blocking reads.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    // Ownership moves up one layer at a time: on success f owns fd, then src owns f, then za owns
    // src. Each failure path therefore releases only the outermost owner, since releasing an inner
    // one as well would close the descriptor twice.
    FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    zip_error_t err;
    zip_error_init(&err);
    // Start 0 and length -1 cover the whole file.
    zip_source_t* src = zip_source_filep_create(f, 0, -1, &err);
    if (!src) {
        std::fclose(f);
        zip_error_fini(&err);
        return nullptr;
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    if (!za) {
        zip_source_free(src);  // closes f
        return nullptr;
    }
    return Archive(za);
}

// Reads the member at idx, up to kZipMemberCap bytes; none when it cannot be
// opened (encrypted, damaged local header, unknown method) or a read fails
// (damaged stream, CRC-32 mismatch, more or fewer bytes than declared).
std::optional<std::string> read_member(zip_t* za, zip_uint64_t idx, std::uint64_t& budget_used) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    const bool have_size = zip_stat_index(za, idx, 0, &zs) == 0 && (zs.valid & ZIP_STAT_SIZE);
    Member zf(zip_fopen_index(za, idx, 0));
    if (!zf) return std::nullopt;

    std::string data;
    std::size_t len = 0;
    // The declared size is only a hint for the first buffer, held between 4096 bytes and 1 MiB, so
    // a false header cannot force a huge allocation. A member declared as 3,000,000 bytes starts
    // at 1,048,576 and doubles twice, to 4,194,304.
    const std::uint64_t first = have_size ? std::min<std::uint64_t>(zs.size, 1 << 20) : 64 * 1024;
    data.resize(static_cast<std::size_t>(std::max<std::uint64_t>(first, 4096)));
    while (len < kZipMemberCap) {
        // A full buffer must grow before the next read: a request for zero bytes would return 0
        // and be taken for the end of the member. As len is below the cap here, the new size is
        // always larger than len.
        if (len == data.size()) {
            data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kZipMemberCap, data.size() * 2)));
        }
        const std::size_t want = data.size() - len;
        const zip_int64_t n = zip_fread(zf.get(), data.data() + len, want);
        if (n < 0) return std::nullopt;
        if (n == 0) {
            // The end of the member: it must hold exactly the declared size.
            if (have_size && len != zs.size) return std::nullopt;
            break;
        }
        len += static_cast<std::size_t>(n);
        // Bytes count as soon as they are inflated, so a member rejected later still uses up
        // budget.
        budget_used += static_cast<std::uint64_t>(n);
        if (have_size && len > zs.size) return std::nullopt;
    }
    data.resize(len);
    return data;
}

// The number in a slide member's name, or none when the name does not fit the pattern. With prefix
// "ppt/slides/slide" and suffix ".xml", "ppt/slides/slide12.xml" leaves "12" and gives 12. Leading
// zeros are accepted, so two different names can share a number.
std::optional<std::uint32_t> slide_number(std::string_view name, const SlidePattern& p) {
    // Requires at least one byte between prefix and suffix. This keeps the two from overlapping in
    // a short name and makes mid[0] below valid.
    if (name.size() <= p.prefix.size() + p.suffix.size()) return std::nullopt;
    if (name.substr(0, p.prefix.size()) != p.prefix) return std::nullopt;
    if (name.substr(name.size() - p.suffix.size()) != p.suffix) return std::nullopt;
    std::string_view mid = name.substr(p.prefix.size(), name.size() - p.prefix.size() - p.suffix.size());
    if (mid[0] == '+') mid.remove_prefix(1);
    if (mid.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : mid) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so v is below 2^32 before every multiplication and cannot
        // overflow 64 bits however long the digit run is.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The local name of a tag's content: leading '/' dropped, up to the first white
// space or '/', after the last ':'.
std::string_view tag_local_name(std::string_view content) {
    // For "/w:p" the name starts at 1 and runs to the end, giving "w:p" and then "p". For "w:br
    // w:type=..." it stops at the space and gives "br".
    std::size_t i = 0;
    while (i < content.size() && content[i] == '/') ++i;
    const std::size_t start = i;
    std::size_t end = content.size();
    while (i < content.size()) {
        const auto b = static_cast<unsigned char>(content[i]);
        if (b == '/' || ascii_space(b)) {
            end = i;
            break;
        }
        if (b < 0x80) {
            ++i;
            continue;
        }
        // next_char moves i past the character, so its start is saved first; otherwise the white
        // space would become part of the name.
        const std::size_t at = i;
        if (text::is_white_space(text::next_char(content, i))) {
            end = at;
            break;
        }
    }
    std::string_view name = content.substr(start, end - start);
    const std::size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return name;
}

// The value of a digit in the given base, or -1. Letters are valued first and then compared with
// base, so 'a' is 10 in base 16 and refused in base 10.
int digit_value(char c, int base) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return -1;
    return v < base ? v : -1;
}

// The character of an entity name (between '&' and ';'), or none.
std::optional<char32_t> decode_entity(std::string_view name) {
    if (name == "lt") return U'<';
    if (name == "gt") return U'>';
    if (name == "amp") return U'&';
    if (name == "quot") return U'"';
    if (name == "apos") return U'\'';
    if (name.empty() || name[0] != '#') return std::nullopt;
    name.remove_prefix(1);
    int base = 10;
    if (!name.empty() && (name[0] == 'x' || name[0] == 'X')) {
        base = 16;
        name.remove_prefix(1);
    }
    if (!name.empty() && name[0] == '+') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : name) {
        const int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    // Surrogates and values above U+10FFFF are not characters and have no UTF-8 form; refusing
    // them here keeps them from append_utf8. As an example that passes, "#x41" gives 4 * 16 + 1 =
    // 65, 'A'.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(v);
}

// Copies runs between ampersands whole and decodes each reference in place. In "a &amp; b" the '&'
// is at 2 and the ';' at 6, so "amp" is decoded and copying resumes at 7.
void append_char_data(std::string_view data, std::string& out) {
    std::size_t i = 0;
    while (i < data.size()) {
        const void* hit = std::memchr(data.data() + i, '&', data.size() - i);
        if (!hit) {
            out.append(data.data() + i, data.size() - i);
            return;
        }
        const std::size_t amp = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
        out.append(data.data() + i, amp - i);
        // A name longer than 10 bytes is copied literally, so ';' is looked
        // for only within the next 11 bytes.
        const std::size_t window = std::min<std::size_t>(11, data.size() - amp - 1);
        const void* semi = std::memchr(data.data() + amp + 1, ';', window);
        if (semi) {
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(semi) - data.data());
            if (const auto c = decode_entity(data.substr(amp + 1, end - amp - 1))) {
                text::append_utf8(out, *c);
                i = end + 1;
                continue;
            }
        }
        // Only the '&' is copied and scanning resumes right behind it, so a reference that follows
        // is still found: "&&lt;" becomes "&<".
        out.push_back('&');
        i = amp + 1;
    }
}

}  // namespace

std::optional<SlideEntry> next_slide_entry(const std::vector<std::string>& names, std::size_t& next,
                                           const SlidePattern& pattern) {
    while (next < names.size()) {
        // next moves on before the name is tested, so names that do not match are passed over once
        // and a further call resumes behind the last entry returned.
        const std::string& name = names[next++];
        if (const auto n = slide_number(name, pattern)) return SlideEntry{*n, name};
    }
    return std::nullopt;
}

void append_xml_text(std::string_view xml, std::string& out) {
    std::size_t pos = 0;
    while (pos < xml.size()) {
        if (xml[pos] == '<') {
            const void* gt = std::memchr(xml.data() + pos + 1, '>', xml.size() - pos - 1);
            if (!gt) return;
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(gt) - xml.data());
            const std::string_view content = xml.substr(pos + 1, end - pos - 1);
            const bool closing = !content.empty() && content.front() == '/';
            const bool self_closing = !content.empty() && content.back() == '/';
            // Plain opening tags add nothing, so their names are not worked out.
            // "<w:t>Hi</w:t><w:tab/><w:t>x</w:t></w:p>" gives "Hi x" and a line break.
            if (closing || self_closing) {
                const std::string_view name = tag_local_name(content);
                if (closing && (name == "p" || name == "h" || name == "si")) out.push_back('\n');
                else if (self_closing && (name == "br" || name == "cr")) out.push_back('\n');
                else if (self_closing && (name == "tab" || name == "s")) out.push_back(' ');
            }
            pos = end + 1;
            continue;
        }
        const void* lt = std::memchr(xml.data() + pos, '<', xml.size() - pos);
        const std::size_t end =
            lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - xml.data()) : xml.size();
        append_char_data(xml.substr(pos, end - pos), out);
        pos = end;
    }
}

std::optional<std::string> extract_zip_parts(const std::string& path, const std::vector<std::string>& members,
                                             const std::optional<SlidePattern>& slide_pattern) {
    Archive za = open_archive(path);
    if (!za) return std::nullopt;

    std::vector<std::string> names = members;
    if (slide_pattern) {
        const zip_int64_t count = zip_get_num_entries(za.get(), 0);
        std::vector<std::string> entry_names;
        // A negative count reserves nothing and skips the loop below.
        entry_names.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
        for (zip_int64_t i = 0; i < count; ++i) {
            // Uses the same encoding flag as zip_name_locate further down, so a name listed here
            // can be looked up again. The string belongs to the archive and is copied.
            const char* n = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
            if (n) entry_names.emplace_back(n);
        }
        std::vector<SlideEntry> slides;
        std::size_t next = 0;
        while (auto e = next_slide_entry(entry_names, next, *slide_pattern)) slides.push_back(std::move(*e));
        // Archive order need not be slide order, and comparing numbers puts slide 2 before slide
        // 10, which comparing names would not.
        std::stable_sort(slides.begin(), slides.end(), [](const SlideEntry& a, const SlideEntry& b) {
            if (a.number != b.number) return a.number < b.number;
            return a.name < b.name;
        });
        for (auto& s : slides) names.push_back(std::move(s.name));
    }

    std::string out;
    std::uint64_t budget_used = 0;
    for (const std::string& name : names) {
        // Tested between members only, so the total can pass the budget by up to one member cap:
        // 400,000,000 plus 40,000,000 bytes at most.
        if (budget_used > kZipTotalBudget) break;
        const zip_int64_t idx = zip_name_locate(za.get(), name.c_str(), ZIP_FL_ENC_GUESS);
        if (idx < 0) continue;
        const auto data = read_member(za.get(), static_cast<zip_uint64_t>(idx), budget_used);
        if (!data || !text::is_valid_utf8(*data)) continue;
        append_xml_text(*data, out);
        out.push_back('\n');
        // The line break just added makes size() at least 1, so the subtraction cannot wrap. With
        // 799,999 bytes before that break the loop goes on; with 800,000 it ends. The last
        // member's text is kept whole, so the result may be longer than the limit.
        if (out.size() - 1 > kZipOutputStop) break;
    }
    return out;
}

}  // namespace nalvo
