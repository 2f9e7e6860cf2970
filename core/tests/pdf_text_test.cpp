#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "extract/pdf_text.h"
#include "extract_test_util.h"
#include "text/unicode.h"

using namespace nalvo;
using nalvo::testing::read_file;
using nalvo::testing::TempDir;
using nalvo::testing::write_file;
using nalvo::testing::make_pdf;

namespace {

// Folds each run of white space to one space and drops it at both ends. A pending space is noted
// once out has text, and written when the next other character comes, so the results do not depend
// on where the library breaks lines and pages.
std::string squeeze(std::string_view s) {
    std::string out;
    bool space = false;
    for (const char c : s) {
        if (c == ' ' || c == '\n' || c == '\f' || c == '\t' || c == '\r') {
            space = !out.empty();
        } else {
            if (space) out += ' ';
            space = false;
            out += c;
        }
    }
    return out;
}

void write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

// Runs the test body with another helper executable, then returns to the
// build's own helper.
class HelperOverride {
public:
    // Stopping comes first: a helper that is already running would go on serving, and the
    // replacement would not be started.
    explicit HelperOverride(const std::string& exe) {
        stop_pdf_helper();
        ::setenv("NALVO_PDF_HELPER", exe.c_str(), 1);
    }
    ~HelperOverride() {
        stop_pdf_helper();
        ::unsetenv("NALVO_PDF_HELPER");
        set_pdf_time_limit(kPdfTimeLimit);
    }
};

// The process ids of this process's running helpers.
std::vector<pid_t> helper_children() {
    std::vector<pid_t> out;
    // Linux lists children under the thread that started them, so the lists of all threads are
    // read.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(task.path() / "children");
        pid_t pid;
        while (f >> pid) {
            const std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
            // comm ends with a newline and the kernel cuts it to 15 characters, so just the start
            // is compared.
            if (comm.starts_with("nalvo-pdf")) out.push_back(pid);
        }
    }
    return out;
}

}  // namespace

TEST(ExtractPdfText, ReadsThePagesInOrder) {
    TempDir dir;
    const std::string p = dir.file("doc.pdf");
    write_file(p, make_pdf({{"Hello PDF world", "(parenthesised) line"}, {"Second page"}}));
    const auto text = extract_pdf_text(p);
    ASSERT_TRUE(text);
    EXPECT_EQ(squeeze(*text), "Hello PDF world (parenthesised) line Second page");
    EXPECT_TRUE(text::is_valid_utf8(*text));

    // The same helper serves the next document.
    const std::string q = dir.file("other.pdf");
    write_file(q, make_pdf({{"caf\xE9 na\xEFve"}}));  // WinAnsi bytes in the PDF, UTF-8 out
    EXPECT_EQ(squeeze(extract_pdf_text(q).value_or("?")), "caf\xC3\xA9 na\xC3\xAFve");
}

TEST(ExtractPdfText, PagesAreSeparatedByLineBreaks) {
    // The library ends every page with a form feed; the text has a line break
    // there instead, so that no snippet shows a control character.
    TempDir dir;
    const std::string p = dir.file("slides.pdf");
    write_file(p, make_pdf({{"First slide narwhal"}, {"Second slide axolotl"}, {"Third"}}));
    const auto text = extract_pdf_text(p);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find('\f'), std::string::npos) << ::testing::PrintToString(*text);
    const std::size_t first = text->find("narwhal"), second = text->find("Second");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    const std::string between = text->substr(first + 7, second - first - 7);
    EXPECT_NE(between.find('\n'), std::string::npos) << ::testing::PrintToString(between);
    EXPECT_EQ(squeeze(*text), "First slide narwhal Second slide axolotl Third");
}

TEST(ExtractPdfText, BlankPagesGiveBlankText) {
    TempDir dir;
    const std::string p = dir.file("scan.pdf");
    write_file(p, make_pdf({{}, {}}));
    const auto text = extract_pdf_text(p);
    // Pages without text are a success with blank text, not a failure, so the optional must hold a
    // value.
    ASSERT_TRUE(text);
    EXPECT_TRUE(text::trim(*text).empty());
}

TEST(ExtractPdfText, NoneForBadFilesAndTheIndexerGoesOn) {
    TempDir dir;
    const std::string good = make_pdf({{"Alpha beta gamma"}, {"Delta"}});
    std::string garbage;
    std::uint32_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        // The unsigned product wraps modulo 2^32, which gives the same bytes on each run. The top
        // byte is taken because the low bits of such a generator repeat quickly.
        x = x * 1103515245u + 12345u;
        garbage += static_cast<char>(x >> 24);
    }
    const std::vector<std::pair<std::string, std::string>> files = {
        {"garbage.pdf", garbage},
        {"header-only.pdf", "%PDF-1.7\n"},
        {"cut.pdf", good.substr(0, 40)},
        {"text.pdf", "This is no PDF at all.\n"},
        {"empty.pdf", ""},
        {"bad-xref.pdf", "%PDF-1.4\ntrailer << /Root 99 0 R >>\nstartxref\n999999\n%%EOF\n"},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& [name, bytes] : files) {
        write_file(dir.file(name), bytes);
        EXPECT_EQ(extract_pdf_text(dir.file(name)), std::nullopt) << name;
    }
    EXPECT_EQ(extract_pdf_text(dir.file("missing.pdf")), std::nullopt);
    EXPECT_EQ(extract_pdf_text(dir.path().string()), std::nullopt);
    // A file cut in the middle may keep what the library can recover; it
    // must not stop the extraction of the next file.
    write_file(dir.file("half.pdf"), good.substr(0, good.size() / 2));
    (void)extract_pdf_text(dir.file("half.pdf"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the library's messages are dropped

    write_file(dir.file("good.pdf"), good);
    EXPECT_EQ(squeeze(extract_pdf_text(dir.file("good.pdf")).value_or("")), "Alpha beta gamma Delta");
}

TEST(ExtractPdfText, ServesSeveralThreads) {
    TempDir dir;
    std::vector<std::thread> threads;
    std::vector<std::string> got(4);
    for (int t = 0; t < 4; ++t) write_file(dir.file(std::to_string(t) + ".pdf"), make_pdf({{"thread " + std::to_string(t)}}));
    for (int t = 0; t < 4; ++t) {
        // Each thread writes its own element of got, which was sized beforehand, so no lock is
        // needed before the join. t is copied, as the loop goes on changing it.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 5; ++k) got[t] = squeeze(extract_pdf_text(dir.file(std::to_string(t) + ".pdf")).value_or(""));
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(got[t], "thread " + std::to_string(t));
}

TEST(ExtractPdfText, ReplacesAHelperThatDiedBetweenDocuments) {
    TempDir dir;
    const std::string p = dir.file("doc.pdf");
    write_file(p, make_pdf({{"Still here"}}));
    ASSERT_EQ(squeeze(extract_pdf_text(p).value_or("")), "Still here");
    const auto helpers = helper_children();
    // One helper is expected after the first document, and it is the one to kill. The call below
    // must start another and still return the text.
    ASSERT_EQ(helpers.size(), 1u);
    ::kill(helpers[0], SIGKILL);
    EXPECT_EQ(squeeze(extract_pdf_text(p).value_or("")), "Still here");
}

TEST(ExtractPdfText, NoneWhenTheHelperCrashesHangsOrIsMissing) {
    TempDir dir;
    const std::string p = dir.file("doc.pdf");
    write_file(p, make_pdf({{"Words"}}));
    {
        // Dies before reading the request: the write to it fails (no SIGPIPE).
        const std::string exe = dir.file("exits");
        write_script(exe, "exit 3");
        HelperOverride o(exe);
        EXPECT_EQ(extract_pdf_text(p), std::nullopt);
        EXPECT_EQ(extract_pdf_text(p), std::nullopt);
    }
    {
        // Reads the request, then crashes without a reply.
        const std::string exe = dir.file("crashes");
        write_script(exe, "head -c 8 >/dev/null; kill -SEGV $$");
        HelperOverride o(exe);
        EXPECT_EQ(extract_pdf_text(p), std::nullopt);
    }
    {
        // Replies with a broken frame.
        const std::string exe = dir.file("garbles");
        // The sleep keeps the output open after the reply, so the caller meets wrong bytes and not
        // an early end.
        write_script(exe, "printf 'zzzzzzzzzzzzzzzzz'; sleep 5");
        HelperOverride o(exe);
        EXPECT_EQ(extract_pdf_text(p), std::nullopt);
    }
    {
        // Never answers: killed at the time limit.
        const std::string exe = dir.file("hangs");
        // exec puts sleep in place of the shell; otherwise killing the shell would leave sleep
        // running for ten minutes.
        write_script(exe, "exec sleep 600");
        HelperOverride o(exe);
        set_pdf_time_limit(std::chrono::milliseconds(300));
        EXPECT_EQ(extract_pdf_text(p), std::nullopt);
        EXPECT_TRUE(helper_children().empty());
    }
    {
        HelperOverride o(dir.file("no-such-helper"));
        EXPECT_EQ(extract_pdf_text(p), std::nullopt);
    }
    // The build's own helper takes over again.
    EXPECT_EQ(squeeze(extract_pdf_text(p).value_or("")), "Words");
}

TEST(PdfKeepCounter, FullOnceTextPastTheKeptCharactersFollows) {
    PdfKeepCounter keep;
    EXPECT_FALSE(keep.feed(std::string(5000, ' ') + "\n\xE3\x80\x80"));  // leading white space does not count
    std::string chars;
    // Alternates one-byte and two-byte characters, about 1.5 bytes each, so a counter of bytes
    // would pass the limit too soon here.
    for (std::uint64_t i = 0; i < kPdfKeepChars; ++i) chars += (i % 2) ? "\xC3\xA9" : "a";
    EXPECT_FALSE(keep.feed(chars));
    EXPECT_FALSE(keep.feed("  \n "));  // trailing white space could still be trimmed away
    EXPECT_TRUE(keep.feed("x"));
    EXPECT_TRUE(keep.full());

    PdfKeepCounter exact;
    // Exactly the limit with nothing after it: no text would be lost, so the counter is not full.
    EXPECT_FALSE(exact.feed(std::string(kPdfKeepChars, 'a')));
}
