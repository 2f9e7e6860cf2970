// Text of Office Open XML and OpenDocument files: ZIP archives whose text lies
// in XML members. extract_zip_parts reads the named members (and, for
// presentations, every slide member in slide order) through libzip, each within
// a size cap, turns each member's XML into plain text with append_xml_text and
// ends each member's text with a line break. append_xml_text is a small scanner,
// no XML parser: it keeps character data, decodes entity references and turns
// paragraph ends, line breaks and tabs into '\n' or ' '.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo {

// Slide members of a presentation: prefix, an unsigned 32-bit decimal number,
// suffix ("ppt/slides/slide" 3 ".xml").
struct SlidePattern {
    std::string prefix;
    std::string suffix;
};

struct SlideEntry {
    std::uint32_t number = 0;
    std::string name;
};

// Bytes read at most from one member (decompressed).
inline constexpr std::uint64_t kZipMemberCap = 40'000'000;
// No further member is read once the output, before the last member's line
// break, holds more than this many bytes.
inline constexpr std::size_t kZipOutputStop = 799'999;

// The text of the members of the archive at path, in order: the given members,
// then the slide members (sorted by number, then by name bytes) when a pattern
// is given. Each member that can be read and is valid UTF-8 adds its text and
// one '\n'; missing, encrypted, damaged or non-UTF-8 members add nothing. None
// when the file cannot be opened or is not a ZIP archive.
std::optional<std::string> extract_zip_parts(const std::string& path, const std::vector<std::string>& members,
                                             const std::optional<SlidePattern>& slide_pattern);

// The next slide entry among names[next...] (archive order), advancing next past
// it; none at the end. A name is a slide entry when it begins with the prefix,
// ends with the suffix and the non-empty middle is an optional '+' and one or
// more ASCII digits with a value of at most 4,294,967,295.
std::optional<SlideEntry> next_slide_entry(const std::vector<std::string>& names, std::size_t& next,
                                           const SlidePattern& pattern);

// Appends the plain text of one XML member to out. Never fails: an unterminated
// tag ends the text, bad entity references are copied literally.
void append_xml_text(std::string_view xml, std::string& out);

}  // namespace nalvo
