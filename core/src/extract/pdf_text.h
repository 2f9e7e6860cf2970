// PDF text through poppler, run in a separate helper process (nalvo-pdf-helper)
// so that no crash, hang or runaway memory of the PDF library reaches the
// indexer. One helper is kept running and handed one path at a time; a helper
// that crashes, takes longer than the time limit for one document or exceeds its
// memory limit (1 GiB of address space, set by the helper itself) is replaced by
// a new one for the next document, and that document yields none.
//
// The helper executable is found, in this order: the environment variable
// NALVO_PDF_HELPER, "nalvo-pdf-helper" next to the current executable, the
// helper of the build tree this library was built in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/unicode.h"

namespace nalvo {

// The plain text of the PDF document at path (UTF-8, each page followed by '\n',
// with no form feed left in it), or none when the document cannot be read or
// the helper fails on it. Safe to call from several threads; calls are served
// one at a time.
//
// The helper stops reading further pages once the text, past its leading white
// space, holds a non-white-space character after its first
// kPdfKeepChars characters: the index keeps only the first 200,000 characters of
// the trimmed text, which that later text cannot change.
std::optional<std::string> extract_pdf_text(const std::string& path);

inline constexpr std::uint64_t kPdfKeepChars = 200'000;
inline constexpr std::chrono::milliseconds kPdfTimeLimit{30'000};

// The time one document may take before its helper is killed (kPdfTimeLimit
// unless changed; tests shorten it).
void set_pdf_time_limit(std::chrono::milliseconds limit);

// Ends the running helper, if any; the next extraction starts a new one (and
// looks the executable up again).
void stop_pdf_helper();

// The framing between the library and the helper, over the helper's standard
// input and output: a request is a 32-bit length and that many bytes of path; a
// reply is one status byte (kPdfReplyText or kPdfReplyNone), a 64-bit length and
// that many bytes of text. Integers are in the machine's byte order.
inline constexpr unsigned char kPdfReplyText = 0;
inline constexpr unsigned char kPdfReplyNone = 1;
inline constexpr std::uint32_t kPdfMaxPathBytes = 1 << 20;

// Whether text (the pages read so far) already holds everything the index can
// keep, by the rule of extract_pdf_text. Used by the helper between pages.
class PdfKeepCounter {
public:
    // Feeds the next piece of text (whole UTF-8 characters); returns true once
    // no later text can change what is kept.
    bool feed(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size() && !full_) {
            const bool ws = text::is_white_space(text::next_char(text, i));
            if (!started_) {
                if (ws) continue;
                started_ = true;
            }
            if (chars_ >= kPdfKeepChars && !ws) full_ = true;
            ++chars_;
        }
        return full_;
    }
    bool full() const { return full_; }

private:
    bool started_ = false;
    bool full_ = false;
    std::uint64_t chars_ = 0;
};

}  // namespace nalvo
