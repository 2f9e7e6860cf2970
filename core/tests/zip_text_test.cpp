/*
 * Checks how text is taken from zip-based documents, from scanning the XML and choosing slide
 * entries up to whole archives. The archive tests write a file into a temporary directory, in some
 * cases damage its bytes, and pass it to extract_zip_parts. Three results must stay distinct: no
 * value when the file can't be opened as an archive, empty text when it holds none of the wanted
 * members, and otherwise the text of the members that could be read. A bad member is left out
 * whole, without a line break of its own, and later members are still read.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "extract/zip_text.h"
#include "extract_test_util.h"

using namespace nalvo;
using nalvo::testing::read_file;
using nalvo::testing::TempDir;
using nalvo::testing::write_file;
using nalvo::testing::Entry;
using nalvo::testing::write_zip;

namespace {

// Copies the bytes because header fields need not be aligned. Zip fields are little-endian, so the
// value is right on a little-endian host. The caller must keep at + 4 within b.
std::uint32_t get32(const std::string& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t get16(const std::string& b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
// Overwrites in place and never changes the length, so offsets found earlier stay valid.
void put32(std::string& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put16(std::string& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// Offsets of entry i's central and local headers in the archive bytes.
struct Headers {
    std::size_t central = 0;
    std::size_t local = 0;
};
// Goes from the end-of-central-directory record to the start of the central directory (offset 16),
// then steps over i headers. Each is 46 bytes plus the lengths of name, extra field and comment: a
// 17-byte name such as word/document.xml with neither of the others makes 63. Offset 42 holds the
// place of the local header. The archive must be intact and have more than i entries.
Headers headers_of(const std::string& b, int i) {
    // Searches from the back, since the record stands at the end and the same four bytes could
    // turn up earlier in member data.
    const std::size_t eocd = b.rfind(std::string("PK\x05\x06", 4));
    std::size_t at = get32(b, eocd + 16);
    for (int k = 0; k < i; ++k) at += 46 + get16(b, at + 28) + get16(b, at + 30) + get16(b, at + 32);
    return {at, get32(b, at + 42)};
}

// Rewrites entry i's fields in both its headers.
enum class Field { Flags, Crc, Size };
// Changes both copies of the field alike, so the value itself is what's wrong and not a
// disagreement between the headers. Flags are ORed in, the CRC is XORed, which changes it for any
// nonzero value, and the size is replaced. Only the uncompressed size is touched; the compressed
// size stays right.
void patch(const std::string& path, int i, Field f, std::uint32_t value_or_xor) {
    std::string b = read_file(path);
    const Headers h = headers_of(b, i);
    switch (f) {
        case Field::Flags:
            put16(b, h.central + 8, static_cast<std::uint16_t>(get16(b, h.central + 8) | value_or_xor));
            put16(b, h.local + 6, static_cast<std::uint16_t>(get16(b, h.local + 6) | value_or_xor));
            break;
        case Field::Crc:
            put32(b, h.central + 16, get32(b, h.central + 16) ^ value_or_xor);
            put32(b, h.local + 14, get32(b, h.local + 14) ^ value_or_xor);
            break;
        case Field::Size:
            put32(b, h.central + 24, value_or_xor);
            put32(b, h.local + 22, value_or_xor);
            break;
    }
    write_file(path, b);
}

// Extraction follows the order of this list, not the order in the archive.
const std::vector<std::string> kDocx = {"word/document.xml", "word/footnotes.xml"};
// The text before and after the slide number in an entry name.
const SlidePattern kSlides{"ppt/slides/slide", ".xml"};

std::string para(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

}  // namespace

// Tags count by local name. A closing p, h or si and a self-closing br or cr give a line break; a
// self-closing tab or s gives a blank; other tags vanish. In the Hello World case the blank comes
// from w:tab and the break from the closing w:p. References that can't be decoded stay as they
// were written.
TEST(AppendXmlText, ScansTagsAndEntities) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a &amp; b &lt;c&gt; &#65;&#x42;&#X43;", "a & b <c> ABC"},
        {"&quot;&apos;", "\"'"},
        {"&foo; &; & x", "&foo; &; & x"},
        {"&AMP; &Lt;", "&AMP; &Lt;"},                     // named references are case-sensitive
        {"&#000000065;", "A"},                             // a name of 10 bytes is decoded
        {"&#0000000065;", "&#0000000065;"},                // one of 11 bytes is not
        {"&abcdefghijklmnop &amp;", "&abcdefghijklmnop &"},
        {"&#x110000; &#xD800; &#-65; &#x; &#; &#12a; &#xG1;", "&#x110000; &#xD800; &#-65; &#x; &#; &#12a; &#xG1;"},
        {"&#+65;&#x+41;&#X+4a;&#x10FFFF;", std::string("AAJ") + "\xF4\x8F\xBF\xBF"},
        {"a&#0;b", std::string("a\0b", 3)},
        {"&amp", "&amp"},                                  // no ';' before the end of the character data
        {"&am<x/>p;", "&amp;"},                            // a tag ends the character data
        {"<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:tab/><w:t>World</w:t></w:r></w:p>", "Hello World\n"},
        {"<w:p/>", ""},                                    // p counts only when closing
        {"<p>x</p >", "x\n"},
        {"a<br />b<w:cr/>c", "a\nb\nc"},
        {"Line<text:line-break/>Next", "LineNext"},
        {"<text:p>a<text:s/>b<text:tab/>c</text:p><text:h>T</text:h>", "a b c\nT\n"},
        {"<si><t>one</t></si><si><t>two</t></si>", "one\ntwo\n"},
        {"<br>x<tab>y<s>", "xy"},                          // br, tab and s count only self-closing
        {"</P></BR/>", ""},                                // local names are case-sensitive
        {"</x:y:p><//p></p\xC2\xA0x>", "\n\n\n"},          // last ':', leading '/'s, Unicode white space
        {"</pre></p-x>", ""},
        {"abc<unterminated tag", "abc"},
        {"a>b", "a>b"},
        {"\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},              // a byte-order mark is character data
        {"<?xml version=\"1.0\"?><a>x</a>", "x"},
        {"<!-- a > b -->c", " b -->c"},                    // every '>' ends a tag
        {"<![CDATA[x]]>y", "y"},
        {"line one\n\tline two", "line one\n\tline two"},
        {"", ""},
        {"<", ""},
        {"</>", ""},
    };
    for (const auto& [xml, want] : cases) {
        // Starts with text in the buffer to show that the function appends and doesn't clear what
        // is there.
        std::string out = "pre:";
        append_xml_text(xml, out);
        EXPECT_EQ(out, "pre:" + want) << xml;
    }
}

// Between prefix and suffix there must be a decimal number that fits 32 bits: 4294967295 passes
// and 4294967296 does not. A leading plus and any of the leading zeros shown are accepted; a
// minus, a lone plus or no digits are not. Slides 3 and 03 share a number and both come out, since
// nothing is sorted or merged at this stage.
TEST(NextSlideEntry, YieldsNumberedSlidesInArchiveOrder) {
    const std::vector<std::string> names = {
        "ppt/slides/slide3.xml",     "ppt/slides/_rels/slide3.xml.rels", "ppt/slides/slide.xml",
        "ppt/slides/slideA.xml",     "ppt/slides/slide03.xml",           "ppt/slides/slide+4.xml",
        "ppt/slides/slide+.xml",     "ppt/slides/slide-5.xml",           "ppt/slides/slide4294967295.xml",
        "ppt/slides/slide4294967296.xml", "ppt/slides/slide1x.xml",      "ppt/slides/slide1.xml.bak",
        "PPT/slides/slide7.xml",     "ppt/slides/slide00000000000000000009.xml",
    };
    std::vector<std::pair<std::uint32_t, std::string>> got;
    // Carries the position from call to call: each search resumes after the last hit, and next
    // ends at the size of the list.
    std::size_t next = 0;
    while (auto e = next_slide_entry(names, next, kSlides)) got.emplace_back(e->number, e->name);
    const std::vector<std::pair<std::uint32_t, std::string>> want = {
        {3, "ppt/slides/slide3.xml"},
        {3, "ppt/slides/slide03.xml"},
        {4, "ppt/slides/slide+4.xml"},
        {4294967295u, "ppt/slides/slide4294967295.xml"},
        {9, "ppt/slides/slide00000000000000000009.xml"},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(next, names.size());
}

TEST(ExtractZipParts, ReadsMembersInOrderWithALineBreakEach) {
    TempDir dir;
    const std::string docx = dir.file("a.docx");
    // The footnotes are stored first but must come out second. Each closing w:p gives one line
    // break and the end of each member another, hence the empty line after "Two".
    write_zip(docx, {{"word/footnotes.xml", para("Note")}, {"word/document.xml", para("Body &amp; soul") + para("Two")}});
    EXPECT_EQ(extract_zip_parts(docx, kDocx, std::nullopt), "Body & soul\nTwo\n\nNote\n\n");

    const std::string stored = dir.file("stored.docx");
    write_zip(stored, {{"word/document.xml", "plain", ZIP_CM_STORE}});
    EXPECT_EQ(extract_zip_parts(stored, kDocx, std::nullopt), "plain\n");

    // A member without text still adds its line break; an archive without the
    // members gives the empty text.
    const std::string empty = dir.file("empty.docx");
    write_zip(empty, {{"word/document.xml", "<w:document/>"}, {"other.xml", "x"}});
    EXPECT_EQ(extract_zip_parts(empty, kDocx, std::nullopt), "\n");
    const std::string none = dir.file("none.docx");
    write_zip(none, {{"other.xml", "x"}});
    EXPECT_EQ(extract_zip_parts(none, kDocx, std::nullopt), "");

    // Names are compared exactly.
    EXPECT_EQ(extract_zip_parts(docx, {"WORD/document.xml", "word/document.xml "}, std::nullopt), "");
}

// Expects no value rather than empty text, so a caller can tell an unreadable file from an archive
// without the wanted members.
TEST(ExtractZipParts, NoContentForFilesThatAreNoArchive) {
    TempDir dir;
    const std::string text = dir.file("text.docx");
    write_file(text, "This is a plain text file under a document's name.\n");
    const std::string zero = dir.file("zero.docx");
    write_file(zero, "");
    const std::string good = dir.file("good.docx");
    write_zip(good, {{"word/document.xml", para("Hello") + std::string(5000, 'x')}});
    const std::string bytes = read_file(good);
    const std::string truncated = dir.file("truncated.docx");
    // Half the file still begins like an archive but has lost the end record that leads to the
    // directory.
    write_file(truncated, bytes.substr(0, bytes.size() / 2));
    const std::string garbage = dir.file("garbage.docx");
    // Signature plus 18 bytes makes an end record of the full 22 bytes, so it can be found, but
    // its directory offset of 0xEEEEEEEE lies far outside this file of 326 bytes.
    write_file(garbage, std::string("PK\x03\x04", 4) + std::string(300, '\xff') + std::string("PK\x05\x06", 4) +
                            std::string(18, '\xee'));

    for (const std::string& p : {text, zero, truncated, garbage, dir.file("missing.docx"), dir.path().string()}) {
        EXPECT_EQ(extract_zip_parts(p, kDocx, std::nullopt), std::nullopt) << p;
        // With only a slide pattern and no fixed names, the result must still be no value and not
        // an empty list of slides.
        EXPECT_EQ(extract_zip_parts(p, {}, kSlides), std::nullopt) << p;
    }
}

// Runs four kinds of damage against both stored and deflated data, as each must be noticed
// whichever way the member is packed.
TEST(ExtractZipParts, SkipsMembersThatCannotBeRead) {
    TempDir dir;
    struct Case {
        const char* what;
        Field field;
        std::uint32_t value;
    };
    // The blanks put the paragraph well before the end. A size that is off by one costs at most a
    // blank, so "Broken" would show up if a partly read member were kept.
    const std::string body = para("Broken") + std::string(200, ' ');
    for (const Case& c : {Case{"encrypted flag", Field::Flags, 1u}, Case{"CRC-32 mismatch", Field::Crc, 0x5a5a5a5au},
                          Case{"declared size too small", Field::Size, static_cast<std::uint32_t>(body.size() - 1)},
                          Case{"declared size too large", Field::Size, static_cast<std::uint32_t>(body.size() + 1)}}) {
        for (const std::int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE}) {
            // The archive is written anew in each round, because patch alters the file itself.
            const std::string p = dir.file("bad.docx");
            write_zip(p, {{"word/document.xml", body, method}, {"word/footnotes.xml", para("Fine")}});
            patch(p, 0, c.field, c.value);
            EXPECT_EQ(extract_zip_parts(p, kDocx, std::nullopt), "Fine\n\n") << c.what << " method " << method;
        }
    }

    // A damaged deflate stream.
    const std::string p = dir.file("damaged.docx");
    std::string big;
    // Thousands of differing paragraphs make a compressed stream long enough to hold the damaged
    // stretch.
    for (int i = 0; i < 2000; ++i) big += para("word" + std::to_string(i));
    write_zip(p, {{"word/document.xml", big}, {"word/footnotes.xml", para("Fine")}});
    std::string b = read_file(p);
    const Headers h = headers_of(b, 0);
    // Member data starts after the 30 fixed bytes of the local header, the name and the extra
    // field. The lengths come from the local header because its extra field may differ from the
    // central one.
    const std::size_t data = h.local + 30 + get16(b, h.local + 26) + get16(b, h.local + 28);
    // Flips bits in 50 bytes of the stream and leaves the headers intact, so the damage shows only
    // while reading. Text decoded before that point must be dropped too.
    for (std::size_t i = data + 10; i < data + 60; ++i) b[i] = static_cast<char>(b[i] ^ 0x33);
    write_file(p, b);
    EXPECT_EQ(extract_zip_parts(p, kDocx, std::nullopt), "Fine\n\n");
}

TEST(ExtractZipParts, RefusesEncryptedMembers) {
    // The 1 asks about encrypting, which this test needs in order to build its archive.
    if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1)) GTEST_SKIP() << "libzip without AES";
    TempDir dir;
    const std::string p = dir.file("aes.docx");
    {
        // The sources are given 0 as their last argument and only point at these strings, so both
        // must outlive zip_close, which reads them.
        const std::string secret = para("Secret"), fine = para("Fine");
        int err = 0;
        zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(za, nullptr);
        const zip_int64_t a = zip_file_add(za, "word/document.xml", zip_source_buffer(za, secret.data(), secret.size(), 0), 0);
        zip_file_add(za, "word/footnotes.xml", zip_source_buffer(za, fine.data(), fine.size(), 0), 0);
        ASSERT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(a), ZIP_EM_AES_256, "password"), 0);
        // libzip writes the archive on closing, so this must succeed before the file can be read
        // back.
        ASSERT_EQ(zip_close(za), 0);
    }
    EXPECT_EQ(extract_zip_parts(p, kDocx, std::nullopt), "Fine\n\n");
}

// 0xE9 is é in Latin-1, but before '<' it is an ill-formed UTF-8 sequence. The whole member goes:
// neither "caf" nor a replacement character is kept.
TEST(ExtractZipParts, SkipsMembersThatAreNotUtf8) {
    TempDir dir;
    const std::string p = dir.file("latin1.docx");
    write_zip(p, {{"word/document.xml", para("caf\xE9")}, {"word/footnotes.xml", para("Fine")}});
    EXPECT_EQ(extract_zip_parts(p, kDocx, std::nullopt), "Fine\n\n");
}

TEST(ExtractZipParts, ReadsNamesThatAreNotUtf8AsCodePage437) {
    TempDir dir;
    const std::string p = dir.file("cp437.odt");
    // 0x82 is é in code page 437; the name is stored without the UTF-8 flag.
    write_zip(p, {{"caf\x82.xml", "<text:p>Bonjour</text:p>"}});
    EXPECT_EQ(extract_zip_parts(p, {"caf\xC3\xA9.xml"}, std::nullopt), "Bonjour\n\n");
    // The raw stored bytes don't match, because names are compared after conversion to UTF-8.
    EXPECT_EQ(extract_zip_parts(p, {"caf\x82.xml"}, std::nullopt), "");
}

// Slides are sorted by number, so 2 comes before 10 although the archive and plain text order have
// it the other way. For the equal numbers 3 and 03 the entry name decides: slide03 sorts before
// slide3, against their order in the archive. The rels, notes and slideX entries don't fit the
// pattern.
TEST(ExtractZipParts, ReadsSlidesInNumberOrder) {
    TempDir dir;
    const std::string p = dir.file("deck.pptx");
    auto slide = [](const std::string& t) { return "<p:sld><a:p><a:r><a:t>" + t + "</a:t></a:r></a:p></p:sld>"; };
    write_zip(p, {{"ppt/slides/slide10.xml", slide("ten")},
                  {"ppt/slides/slide2.xml", slide("two")},
                  {"ppt/slides/_rels/slide2.xml.rels", slide("rels")},
                  {"ppt/slides/slide3.xml", slide("three")},
                  {"ppt/slides/slide03.xml", slide("zero-three")},
                  {"ppt/slides/slide1.xml", slide("one")},
                  {"ppt/notesSlides/notesSlide1.xml", slide("notes")},
                  {"ppt/slides/slideX.xml", slide("x")}});
    EXPECT_EQ(extract_zip_parts(p, {}, kSlides), "one\n\ntwo\n\nzero-three\n\nthree\n\nten\n\n");
    // Fixed members come first.
    EXPECT_EQ(extract_zip_parts(p, {"ppt/slides/slide10.xml"}, kSlides),
              "ten\n\none\n\ntwo\n\nzero-three\n\nthree\n\nten\n\n");
}

// The limit is tested before a further member is read and never cuts one short. With its line
// break the first text has 800,000 bytes in one case, which still lets the second in, and 800,001
// in the other, which does not.
TEST(ExtractZipParts, StopsBetweenMembersPastTheOutputLimit) {
    TempDir dir;
    const std::string p = dir.file("long.docx");
    // The first member's text is n bytes (before its '\n').
    for (const auto& [n, second_read] : std::vector<std::pair<std::size_t, bool>>{{799'999, true}, {800'000, false}}) {
        write_zip(p, {{"word/document.xml", std::string(n, 'a')}, {"word/footnotes.xml", "B"}});
        const auto got = extract_zip_parts(p, kDocx, std::nullopt);
        ASSERT_TRUE(got);
        // The 1 is the first member's line break and the 2 is "B" with its own.
        EXPECT_EQ(got->size(), n + 1 + (second_read ? 2 : 0)) << n;
        EXPECT_EQ(got->ends_with("B\n"), second_read) << n;
    }
}

TEST(ExtractZipParts, CutsMembersAtTheMemberCap) {
    TempDir dir;
    const std::string p = dir.file("huge.docx");
    // 50,000,000 bytes: the cut at 40,000,000 falls between characters.
    std::string member(50'000'000, 'x');
    write_zip(p, {{"word/document.xml", member}, {"word/footnotes.xml", "next"}});
    auto got = extract_zip_parts(p, kDocx, std::nullopt);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), kZipMemberCap + 1);  // no second member: past the output limit
    // The first byte that is no x is the line break, right after the capped text.
    EXPECT_EQ(got->find_first_not_of('x'), kZipMemberCap);

    // The cut falls inside a two-byte character: the member is dropped whole.
    member.replace(kZipMemberCap - 1, 2, "\xC3\xA9");
    write_zip(p, {{"word/document.xml", member}, {"word/footnotes.xml", "next"}});
    // The last byte kept is 0xC3 without its 0xA9, so the cut text is ill-formed although the full
    // member is not. Nothing has been output by then, so the limit doesn't keep the second member
    // out.
    EXPECT_EQ(extract_zip_parts(p, kDocx, std::nullopt), "next\n");
}
