/*
 * Checks how files on disk become rows of the index: the name, extension, times, flags and
 * extracted text that `index_file` stores in `files` and `fts`. Tests on the fixture write a file
 * into a temporary folder, index it through the connection in `ctx`, and read the joined row back
 * with `stored`. Some pass the metadata that the disk reports, others make it up, since the writer
 * acts on the metadata it is given. The plain tests call the rules for names, times and path
 * pieces directly, without a database. The last tests cover failing statements, a locked database
 * and a transaction opened by the caller.
 */
#include <gtest/gtest.h>

#include "text/join.h"
#include "text/name_rules.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "db/index_db.h"
#include "extract/index_writer.h"
#include "extract/path_open.h"
#include "deep_tree.h"
#include "extract_test_util.h"
#include "text/unicode.h"

using namespace nalvo;
using nalvo::testing::Entry;
using nalvo::testing::make_pdf;
using nalvo::testing::TempDir;
using nalvo::testing::write_file;
using nalvo::testing::write_zip;

namespace {

// A FILETIME counts ticks of 100 ns, so the 2,500,000 ticks added below are 0.25 s, a fraction
// that a double holds exactly.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// 2021-01-01 00:00:00 UTC plus a quarter second, as a FILETIME.
constexpr std::int64_t kSomeTime = kFiletimeUnixEpoch + 1609459200LL * kTicksPerSecond + 2'500'000;

// Builds metadata without looking at a disk. Size and attributes may contradict the real file,
// which lets a test claim 150,000,000 bytes for a file of ten.
FileMeta file_meta(std::uint64_t size, std::uint32_t attributes = 0) {
    FileMeta m;
    m.attributes = attributes;
    m.size = size;
    m.last_write = kSomeTime;
    return m;
}

// One path as both tables hold it. `fts_rows` is counted apart from the join, so a missing
// full-text row shows as 0 and not just as empty strings.
struct Stored {
    FileRow row;
    int fts_rows = 0;
};

// Each test gets a new folder and a new database in it, so ids and row counts start afresh. `ctx`
// is declared after `dir` and is therefore destroyed first, which lets go of the connection before
// the folder object ends.
class IndexWriterTest : public ::testing::Test {
protected:
    // The assertion is fatal: if the database does not open, GoogleTest skips the test body, which
    // would otherwise run on an empty connection.
    void SetUp() override {
        auto conn = open_index_db(dir.file("index.sqlite"));
        ASSERT_TRUE(conn.ok()) << conn.error().text;
        ctx.conn = std::move(conn).value();
        ctx.roots = {dir.path().string()};
    }

    // Writes a file with the given bytes and indexes it with its own metadata.
    bool index_bytes(const std::string& name, std::string_view bytes) {
        const std::string p = dir.file(name);
        write_file(p, bytes);
        return index_path(p);
    }
    // Without metadata the expectation fails and the result is false; `index_file` is not called
    // then. A missing file thus cannot pass for an indexed one.
    bool index_path(const std::string& p) {
        const auto meta = read_file_meta(p, false);
        EXPECT_TRUE(meta) << p;
        return meta && index_file(ctx, p, *meta);
    }

    // Looks the path up by exact text and gives nothing when `files` has no such row. The LEFT
    // JOIN keeps a file row that lacks its full-text row; its tokens and content then stay empty
    // and `fts_rows` is 0.
    std::optional<Stored> stored(const std::string& path) {
        db::Stmt s = db::prepare(ctx.conn.get(),
                                 "SELECT f.id, f.path, f.name, f.ext, f.size, f.mtime, f.is_dir, f.has_content, "
                                 "f.opens, f.last_opened, t.name_tokens, t.content, "
                                 "(SELECT count(*) FROM fts WHERE rowid = f.id) "
                                 "FROM files f LEFT JOIN fts t ON t.rowid = f.id WHERE f.path = ?1");
        EXPECT_TRUE(s);
        s.bind(1, std::string_view(path));
        if (s.step() != SQLITE_ROW) return std::nullopt;
        Stored out;
        FileRow& r = out.row;
        r.id = sqlite3_column_int64(s.get(), 0);
        r.path = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
        r.name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 2));
        // SQLite types each value, not just the column. This check tells an empty extension stored
        // as text from a NULL, and the one for `mtime` below makes sure that a whole number such
        // as 0.0 is still stored as a float.
        EXPECT_EQ(sqlite3_column_type(s.get(), 3), SQLITE_TEXT);
        r.ext = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 3));
        r.size = sqlite3_column_int64(s.get(), 4);
        EXPECT_EQ(sqlite3_column_type(s.get(), 5), SQLITE_FLOAT);
        r.mtime = sqlite3_column_double(s.get(), 5);
        r.is_dir = sqlite3_column_int64(s.get(), 6) != 0;
        r.has_content = sqlite3_column_int64(s.get(), 7) != 0;
        r.opens = sqlite3_column_int64(s.get(), 8);
        // NULL leaves the optional empty, so a file that was never opened differs from one opened
        // at time 0.0.
        if (sqlite3_column_type(s.get(), 9) != SQLITE_NULL) r.last_opened = sqlite3_column_double(s.get(), 9);
        // A NULL here means that the join found no full-text row.
        if (sqlite3_column_type(s.get(), 10) == SQLITE_TEXT) {
            r.name_tokens = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 10));
            EXPECT_EQ(sqlite3_column_type(s.get(), 11), SQLITE_TEXT);  // never NULL
            // Copied by byte length, as a C string would end at the first NUL byte and hide what
            // follows it from the comparison.
            r.content.assign(reinterpret_cast<const char*>(sqlite3_column_blob(s.get(), 11)),
                             static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 11)));
        }
        out.fts_rows = sqlite3_column_int(s.get(), 12);
        return out;
    }
    // Also checks on each call that `has_content` is set exactly when the stored text is not
    // empty. A missing row gives "<missing>" instead of "", so a case that expects no content
    // cannot pass merely because the row is absent.
    std::string content_of(const std::string& name) {
        const auto s = stored(dir.file(name));
        EXPECT_TRUE(s) << name;
        if (!s) return "<missing>";
        EXPECT_EQ(s->row.has_content, !s->row.content.empty()) << name;
        return s->row.content;
    }

    TempDir dir;
    IndexContext ctx;
};

}  // namespace

// The extension is what follows the last dot, in lower case, unless that dot is the first
// character. In ".profile" the last dot is at position 0, so there is none; in "..x" it is at
// position 1, which leaves "x". Nothing after the dot, as in "notes.", also gives an empty
// extension.
TEST(IndexExtension, FollowsTheExtensionRule) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Report.PDF", "pdf"}, {"archive.tar.GZ", "gz"}, {".profile", ""}, {"README", ""}, {"..", ""},
        {"notes.", ""},        {"...", ""},              {".", ""},        {"a.b.", ""}, {"..x", "x"},
        {"ÉTÉ.TXT", "txt"},    {"x.ÄÖΣ", "äöς"},         {"file.Ǆ", "ǆ"},  {"", ""},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(index_extension(name), want) << name;
}

// The expected text is built with `tokenize_name` itself, so this covers how the parts are put
// together; the tests with literal token strings cover the splitting.
TEST(IndexRowFields, NameTokensAreTheNameThenItsTokensInLowerCase) {
    for (const std::string name : {"MyReport2024.TXT", "___", "ΣΟΦΟΣ_final.Doc", "a", "x.tar.gz", "İstanbul Notes",
                                   "camelCaseHTTPServer v2", "日本語ファイル.txt", ""}) {
        // An empty name is passed as an empty path. Such a row is marked as not `named`, and its
        // other fields are not looked at.
        const IndexRow row = index_row_fields(name.empty() ? name : "/home/ann/" + name, FileMeta{});
        if (name.empty()) {
            EXPECT_FALSE(row.named);
            continue;
        }
        EXPECT_EQ(row.name_tokens, name + " " + text::join(tokenize_name(name), " ")) << name;
    }
}

// The size counts the 31 raw bytes, white space at both ends included, while the content is
// trimmed to 24 characters and keeps its inner tab.
TEST_F(IndexWriterTest, WritesTheRowAndItsFullTextRow) {
    ASSERT_TRUE(index_bytes("MyReport2024.TXT", "  \n Quarterly numbers\tare up \n\n"));
    const auto s = stored(dir.file("MyReport2024.TXT"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->row.name, "MyReport2024.TXT");
    EXPECT_EQ(s->row.ext, "txt");
    EXPECT_EQ(s->row.size, 31);
    EXPECT_FALSE(s->row.is_dir);
    EXPECT_TRUE(s->row.has_content);
    EXPECT_EQ(s->row.content, "Quarterly numbers\tare up");
    EXPECT_EQ(s->row.name_tokens, "MyReport2024.TXT my report 2024 txt");
    EXPECT_EQ(s->row.opens, 0);
    EXPECT_FALSE(s->row.last_opened);
    EXPECT_EQ(s->fts_rows, 1);

    // The row is found by its words.
    db::Stmt q = db::prepare(ctx.conn.get(), "SELECT rowid FROM fts WHERE fts MATCH 'quarterly AND report'");
    // "quarterly" occurs only in the content and "report" only in the name tokens, so a hit needs
    // both columns filled in the same full-text row.
    ASSERT_EQ(q.step(), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(q.get(), 0), s->row.id);
}

// `unix_to_filetime` rounds down to a whole tick and limits the result to 0 and the largest signed
// 64-bit value. One nanosecond before 1970 is therefore one whole tick before the epoch, not the
// epoch itself.
TEST(FileTimes, StatTimesAreClampedToWhatAFiletimeHolds) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t k1601 = -11644473600LL;  // 1601-01-01 in seconds since 1970
    // The last second that the product still holds, and the nanoseconds left there.
    constexpr std::int64_t kLastSecond = kMax / kTicksPerSecond + k1601;
    struct Case {
        std::int64_t seconds, nanoseconds, filetime;
    };
    // The largest value is 922,337,203,685 whole seconds and 4,775,807 ticks, and those ticks are
    // 477,580,700 ns. Up to 99 ns more fall in the same tick; 477,580,800 ns would be the next one
    // and is held at the limit. Nanoseconds outside one second carry over: 5 s and -2,000,000,000
    // ns make 3 s. Near both ends the carry itself must not overflow the seconds.
    const std::vector<Case> cases = {
        {0, 0, kFiletimeUnixEpoch},
        {1609459200, 250000000, kSomeTime},
        {-1, 999999999, kFiletimeUnixEpoch - 1},
        {k1601, 0, 0},
        {k1601, 100, 1},
        {k1601 - 1, 999999999, 0},                 // just before 1601
        {-100000000000000LL, 0, 0},                // far past
        {kMin, 0, 0},
        {kMin, -1, 0},
        {kLastSecond, 477580700, kMax},            // the last tick
        {kLastSecond, 477580799, kMax},
        {kLastSecond, 477580800, kMax},            // one tick more
        {kLastSecond + 1, 0, kMax},
        {100000000000000LL, 0, kMax},              // far future, as tmpfs keeps it
        {kMax, 999999999, kMax},
        {kMax - 1, 2000000000, kMax},              // nanoseconds that carry into the seconds
        {5, -2000000000, kFiletimeUnixEpoch + 3 * kTicksPerSecond},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unix_to_filetime(c.seconds, c.nanoseconds), c.filetime) << c.seconds << " s " << c.nanoseconds << " ns";

    // The stored seconds of both ends are finite: 0.0 before 1970, and the last tick's seconds.
    EXPECT_EQ(filetime_to_unix_seconds(unix_to_filetime(kMin, 0)), 0.0);
    // Whole seconds and the remaining ticks are converted to double separately and then added. The
    // comparison is exact, so a conversion that rounds differently fails here.
    const double last = filetime_to_unix_seconds(unix_to_filetime(kMax, 0));
    EXPECT_EQ(last, static_cast<double>((kMax - kFiletimeUnixEpoch) / kTicksPerSecond) +
                        static_cast<double>(((kMax - kFiletimeUnixEpoch) % kTicksPerSecond) * 100) / 1e9);
    EXPECT_GT(last, 9.1e11);
}

// The times are set in the metadata, so the test does not depend on which dates the file system
// can hold. "~~~" has no tokens and leaves the name with just the joining space. Digits part from
// letters, "x7" giving "x 7", and "0042" keeps its zeros. Times before 1970 are stored as 0.0,
// while one tick after it is 1e-7.
TEST_F(IndexWriterTest, NameTokensAndTimes) {
    struct Case {
        std::string name;
        std::int64_t filetime;
        std::string tokens;
        double mtime;
    };
    const std::vector<Case> cases = {
        {"~~~", kSomeTime, "~~~ ", 1609459200.25},
        {"IMG_0042_x7.jpeg", kFiletimeUnixEpoch, "IMG_0042_x7.jpeg img 0042 x 7 jpeg", 0.0},
        {"old.bin", kFiletimeUnixEpoch - 1, "old.bin old bin", 0.0},                 // before 1970
        {"older.bin", -5, "older.bin older bin", 0.0},
        {"Größe.bin", kFiletimeUnixEpoch + 1, "Größe.bin größe bin", 1e-7},
        {"future.bin", std::numeric_limits<std::int64_t>::max(), "future.bin future bin", 910692730085.4775807},
    };
    for (const Case& c : cases) {
        const std::string p = dir.file(c.name);
        write_file(p, "x");
        FileMeta m = file_meta(1);
        m.last_write = c.filetime;
        ASSERT_TRUE(index_file(ctx, p, m)) << c.name;
        const auto s = stored(p);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->row.name_tokens, c.tokens);
        // Exact equality is right here, as SQLite keeps a float as the same 8-byte double that was
        // bound.
        EXPECT_EQ(s->row.mtime, c.mtime) << c.name;
        EXPECT_EQ(s->row.mtime, filetime_to_unix_seconds(c.filetime));
    }
}

// Only a slash separates folders here. The backslash stays in the stored name and in the
// extension, but it does divide tokens: "Q1\Q2" yields "q 1 q 2".
TEST_F(IndexWriterTest, ABackslashIsPartOfTheName) {
    struct Case {
        std::string name, ext, tokens;
    };
    const std::vector<Case> cases = {
        {"Q1\\Q2 report.txt", "txt", "Q1\\Q2 report.txt q 1 q 2 report txt"},
        {"back\\slash.txt", "txt", "back\\slash.txt back slash txt"},
        {"a.tar\\gz", "tar\\gz", "a.tar\\gz a tar gz"},  // the extension runs to the end of the name
        {"trailing\\", "", "trailing\\ trailing"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(index_bytes(c.name, "words")) << c.name;
        const auto s = stored(dir.file(c.name));
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->row.name, c.name);
        EXPECT_EQ(s->row.ext, c.ext) << c.name;
        EXPECT_EQ(s->row.name_tokens, c.tokens) << c.name;
    }
}

// The folder is named like a text file on purpose of the check: its extension is stored as "txt",
// yet `is_dir` keeps it from having content.
TEST_F(IndexWriterTest, FoldersLinksAndPathsWithoutAName) {
    // A folder: is_dir 1, never content.
    const std::string folder = dir.file("Projects.txt");
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(index_path(folder));
    auto s = stored(folder);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->row.is_dir);
    EXPECT_FALSE(s->row.has_content);
    EXPECT_EQ(s->row.content, "");
    EXPECT_EQ(s->row.ext, "txt");

    // A link to a folder, with the link's own metadata: no folder, no content.
    write_file(dir.file("target.txt"), "linked words");
    // No link is created on disk; the attributes and the reparse tag alone make this path a link
    // for the writer.
    const std::string link = dir.file("link.txt");
    FileMeta m = file_meta(0, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    m.reparse_tag = IO_REPARSE_TAG_SYMLINK;
    ASSERT_TRUE(index_file(ctx, link, m));
    s = stored(link);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->row.is_dir);
    EXPECT_FALSE(s->row.has_content);

    // A reparse point that is no name surrogate stays a folder.
    const std::string mount = dir.file("dedup");
    // The attributes are the same as for the link above and only the tag changes, so the differing
    // `is_dir` comes from the tag.
    m.reparse_tag = 0x80000013;
    ASSERT_TRUE(index_file(ctx, mount, m));
    EXPECT_TRUE(stored(mount)->row.is_dir);

    // No last component: nothing written, nothing reported.
    ::testing::internal::CaptureStderr();
    // A path without a name returns false just as a failed statement does. The difference is that
    // a failed statement also writes a line to standard error, so the output has to be captured to
    // tell them apart.
    EXPECT_FALSE(index_file(ctx, "/", file_meta(0, FILE_ATTRIBUTE_DIRECTORY)));
    EXPECT_FALSE(index_file(ctx, "//", file_meta(0, FILE_ATTRIBUTE_DIRECTORY)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    db::Stmt count = db::prepare(ctx.conn.get(), "SELECT count(*) FROM files");
    ASSERT_EQ(count.step(), SQLITE_ROW);
    // The three rows are the folder, the link and "dedup"; target.txt was written to disk but not
    // indexed.
    EXPECT_EQ(sqlite3_column_int64(count.get(), 0), 3);
}

// The file always holds the same ten bytes, so only the metadata can open or shut the gate: sizes
// from 1 to 149,999,999 pass. All cases rewrite one path, which also shows that shutting the gate
// clears the text stored before, and opening it again brings the text back.
TEST_F(IndexWriterTest, ContentGateBySizeAndAttributes) {
    const std::string p = dir.file("small.txt");
    write_file(p, "gate words");
    struct Case {
        const char* what;
        FileMeta meta;
        bool content;
    };
    const std::vector<Case> cases = {
        {"1 byte", file_meta(1), true},
        {"149,999,999 bytes", file_meta(149'999'999), true},
        {"150,000,000 bytes", file_meta(150'000'000), false},
        {"0 bytes", file_meta(0), false},
        {"offline", file_meta(10, FILE_ATTRIBUTE_OFFLINE), false},
        {"recall on open", file_meta(10, FILE_ATTRIBUTE_RECALL_ON_OPEN), false},
        {"recall on data access", file_meta(10, FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS), false},
        {"hidden and system", file_meta(10, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(index_file(ctx, p, c.meta)) << c.what;
        const auto s = stored(p);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->row.has_content, c.content) << c.what;
        EXPECT_EQ(s->row.content, c.content ? "gate words" : "") << c.what;
        // The claimed size is stored whether or not the content was read.
        EXPECT_EQ(s->row.size, static_cast<std::int64_t>(c.meta.size));
    }

    // The PDF gate: below 60,000,000 bytes only.
    const std::string pdf = dir.file("Scan.PDF");
    write_file(pdf, make_pdf({{"portable words"}}));
    ASSERT_TRUE(index_file(ctx, pdf, file_meta(59'999'999)));
    EXPECT_EQ(stored(pdf)->row.content, "portable words");
    // The same PDF loses its text at one byte more, although this size is far below the general
    // limit. The capital letters in its extension do not keep it out of the PDF rule.
    ASSERT_TRUE(index_file(ctx, pdf, file_meta(60'000'000)));
    EXPECT_FALSE(stored(pdf)->row.has_content);
}

// The extension alone chooses the reader, with no regard to case, and the bytes must then suit it.
// Content under the wrong extension, or under one without a reader, gives an empty text.
TEST_F(IndexWriterTest, DispatchesByExtension) {
    auto w = [](const std::string& t) { return "<w:p><w:r><w:t>" + t + "</w:t></w:r></w:p>"; };
    write_zip(dir.file("a.DOCX"), {{"word/document.xml", w("docx body")}, {"word/footnotes.xml", w("foot")}});
    write_zip(dir.file("a.docm"), {{"word/document.xml", w("docm body")}});
    write_zip(dir.file("a.dotx"), {{"word/document.xml", w("dotx body")}});
    // Only the shared strings are expected in the result; the number 42 in the worksheet is not.
    write_zip(dir.file("a.xlsx"), {{"xl/sharedStrings.xml", "<sst><si><t>cell one</t></si><si><t>two</t></si></sst>"},
                                   {"xl/worksheets/sheet1.xml", "<c><v>42</v></c>"}});
    write_zip(dir.file("a.xlsm"), {{"xl/sharedStrings.xml", "<si><t>xlsm</t></si>"}});
    // The second slide comes first in the archive, so the expected order shows that slides are not
    // simply read in archive order.
    write_zip(dir.file("a.pptx"), {{"ppt/slides/slide2.xml", "<a:p>second</a:p>"}, {"ppt/slides/slide1.xml", "<a:p>first</a:p>"}});
    write_zip(dir.file("a.ppsx"), {{"ppt/slides/slide1.xml", "<a:p>ppsx</a:p>"}});
    for (const char* ext : {"odt", "ods", "odp"}) {
        write_zip(dir.file(std::string("a.") + ext), {{"content.xml", std::string("<text:p>open ") + ext + "</text:p>"}});
    }
    // A valid archive with an OpenDocument part, but the reader chosen for docx does not look for
    // that part.
    write_zip(dir.file("wrong.docx"), {{"content.xml", "<text:p>not read</text:p>"}});
    write_file(dir.file("a.rtf"), "{\\rtf1\\ansi Hello\\par World}");
    // The text lies between two runs of 600 NUL bytes, and the expected content has none of them.
    std::string doc(600, '\0');
    doc += "Legacy Word body text here";
    doc += std::string(600, '\0');
    write_file(dir.file("a.doc"), doc);
    write_file(dir.file("a.pdf"), make_pdf({{"pdf words"}}));
    write_file(dir.file("a.md"), "# Title\n");
    write_file(dir.file("a.eml"), "Subject: hi\n");
    write_file(dir.file("a.bin"), "binary words");
    write_file(dir.file("noext"), "no extension");
    write_file(dir.file("a.markdown2"), "unknown");
    // The length is given because the literal would otherwise end at its NUL and leave just "ab".
    // With the NUL in it, the file is expected to have no content although its extension is txt.
    write_file(dir.file("zero.txt"), std::string("ab\0cd", 5));
    write_file(dir.file("fake.docx"), "plain text under a document's name");
    write_file(dir.file("fake.pdf"), "plain text under a PDF's name");
    // The last three bytes are U+3000, the ideographic space. It must count as white space too, or
    // the trimmed text would not be empty and `has_content` would be set.
    write_file(dir.file("blank.txt"), " \n\t\r\n \xE3\x80\x80");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.DOCX", "docx body\n\nfoot"}, {"a.docm", "docm body"}, {"a.dotx", "dotx body"},
        {"a.xlsx", "cell one\ntwo"},     {"a.xlsm", "xlsm"},       {"a.pptx", "first\n\nsecond"},
        {"a.ppsx", "ppsx"},              {"a.odt", "open odt"},    {"a.ods", "open ods"},
        {"a.odp", "open odp"},           {"wrong.docx", ""},       {"a.rtf", "Hello\nWorld"},
        {"a.doc", "Legacy Word body text here"}, {"a.pdf", "pdf words"}, {"a.md", "# Title"},
        {"a.eml", "Subject: hi"},        {"a.bin", ""},            {"noext", ""},
        {"a.markdown2", ""},             {"zero.txt", ""},         {"fake.docx", ""},
        {"fake.pdf", ""},                {"blank.txt", ""},
    };
    for (const auto& [name, want] : cases) {
        // Indexing has to succeed even where no text comes out, so that a file which cannot be
        // read as its type is still found by name.
        ASSERT_TRUE(index_path(dir.file(name))) << name;
        EXPECT_EQ(content_of(name), want) << name;
    }
}

// Each piece holds at most `max` bytes, and the slashes at a cut are dropped, doubled ones
// included. With 6, "/ab/cd/ef/gh" is cut after the six bytes of "/ab/cd", and the rest, "ef/gh",
// fits whole. Later pieces have no leading slash and so are relative to the one before. A trailing
// slash stays when it fits, as in "b/".
TEST(PathPieces, CutsAfterTheLastSeparatorThatFits) {
    using V = std::vector<std::string_view>;
    const struct Case {
        std::string_view path;
        std::size_t max;
        V want;
    } cases[] = {
        {"/a/b/c", 6, {"/a/b/c"}},
        {"/a/b/c", 5, {"/a/b", "c"}},
        {"/ab/cd/ef/gh", 6, {"/ab/cd", "ef/gh"}},
        {"/ab//cd//ef", 4, {"/ab", "cd", "ef"}},
        {"rel/x/yz", 5, {"rel/x", "yz"}},
        {"/longname/x", 4, {"/longname", "x"}},  // a name that is longer stays whole
        {"/a/b/", 3, {"/a", "b/"}},
    };
    for (const Case& c : cases) EXPECT_EQ(path_pieces(c.path, c.max), c.want) << c.path << " " << c.max;
}

TEST_F(IndexWriterTest, ReadsFilesBelowTheLongestPathTheSystemTakes) {
    // A path of more than 4,096 bytes, which no single call by path accepts.
    const nalvo::fixtures::DeepTree deep(dir.path().string());
    // Guards the test itself: with a shorter path the cases below would pass without needing to go
    // down in pieces.
    ASSERT_GT(deep.path().size(), 4096u);
    // The archive is made at a short path first, and its bytes are then written into the deep
    // folder like those of the other cases.
    write_zip(dir.file("model.docx"), {{"word/document.xml", "<w:p><w:r><w:t>deep docx</w:t></w:r></w:p>"}});
    const struct Case {
        std::string name;
        std::string bytes;
        std::string want;
    } cases[] = {
        {"notes.txt", "deep text", "deep text"},
        {"report.docx", nalvo::testing::read_file(dir.file("model.docx")), "deep docx"},
        {"slides.pdf", make_pdf({{"deep pdf"}}), "deep pdf"},
        {"letter.rtf", "{\\rtf1\\ansi deep rtf}", "deep rtf"},
    };
    for (const Case& c : cases) {
        deep.write(c.name, c.bytes);
        const std::string p = deep.path() + "/" + c.name;
        const auto meta = read_file_meta(p, false);
        ASSERT_TRUE(meta) << c.name;
        EXPECT_EQ(meta->size, c.bytes.size()) << c.name;
        ASSERT_TRUE(index_file(ctx, p, *meta)) << c.name;
        const auto s = stored(p);
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->row.content, c.want) << c.name;
    }
    const auto folder = read_file_meta(deep.path(), false);
    ASSERT_TRUE(folder);
    // Compared for equality and not as a bit test, so any further attribute bit would fail.
    EXPECT_EQ(folder->attributes, FILE_ATTRIBUTE_DIRECTORY);
}

// The limit counts characters after trimming. If the text were cut first, the five leading white
// space characters would use up part of it and leave 199,995.
TEST_F(IndexWriterTest, KeepsTheFirst200000CharactersOfTheTrimmedText) {
    // Characters of one to three bytes, after leading white space that the
    // trim removes.
    auto chars = [](int n) {
        // The pattern depends only on the position, so a longer text begins with the shorter one.
        // 200,000 characters take 400,001 bytes here, and a limit counted in bytes would end at
        // another place, perhaps inside a character.
        std::string out;
        for (int i = 0; i < n; ++i) out += (i % 3 == 0) ? "\xE2\x82\xAC" : (i % 3 == 1 ? "\xC3\xA9" : "z");
        return out;
    };
    const std::string first = chars(200'000);
    ASSERT_TRUE(index_bytes("long.txt", "\n\n   " + chars(250'000) + "  \n"));
    const std::string got = content_of("long.txt");
    EXPECT_EQ(text::char_count(got), kMaxContentChars);
    // Compared inside EXPECT_TRUE so that a failure does not print both long texts.
    EXPECT_TRUE(got == first);

    ASSERT_TRUE(index_bytes("exact.txt", first + "\n"));
    EXPECT_TRUE(content_of("exact.txt") == first);
    ASSERT_TRUE(index_bytes("short.txt", chars(199'999)));
    EXPECT_TRUE(content_of("short.txt") == chars(199'999));
}

TEST_F(IndexWriterTest, RewritingAPathKeepsItsIdAndOpenCounters) {
    const std::string p = dir.file("notes.txt");
    write_file(p, "first version");
    ASSERT_TRUE(index_path(p));
    // Another file takes the next id in between. If rewriting deleted and inserted the row,
    // `notes.txt` would come back with a new id, and an id taken from the last insertion would
    // belong to the wrong file.
    ASSERT_TRUE(index_bytes("other.txt", "another file"));
    const auto before = stored(p);
    ASSERT_TRUE(before);
    ASSERT_TRUE(db::exec(ctx.conn.get(), "UPDATE files SET opens = 7, last_opened = 1700000000.5").ok());

    write_file(p, "second version, longer");
    FileMeta m = file_meta(23);
    m.last_write = kSomeTime + kTicksPerSecond;
    ASSERT_TRUE(index_file(ctx, p, m));
    const auto after = stored(p);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->row.id, before->row.id);
    EXPECT_EQ(after->row.opens, 7);
    EXPECT_EQ(after->row.last_opened, 1700000000.5);
    EXPECT_EQ(after->row.size, 23);
    EXPECT_EQ(after->row.mtime, 1609459201.25);
    EXPECT_EQ(after->row.content, "second version, longer");
    EXPECT_EQ(after->fts_rows, 1);

    // The old words must leave the full-text index as well; otherwise a search would still find
    // the file by text it no longer has.
    db::Stmt q = db::prepare(ctx.conn.get(), "SELECT count(*) FROM fts WHERE fts MATCH 'first'");
    ASSERT_EQ(q.step(), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(q.get(), 0), 0);
}

TEST_F(IndexWriterTest, ANewRowReplacesAStrayFullTextRowWithItsId) {
    // A full-text row left without its file row (a failed deletion) holds the
    // id that the next new file gets.
    ASSERT_TRUE(index_bytes("first.txt", "kept"));
    const auto first = stored(dir.file("first.txt"));
    ASSERT_TRUE(first);
    const std::string stray = "INSERT INTO fts(rowid, name_tokens, content) VALUES (" +
                              std::to_string(first->row.id + 1) + ", 'stray', 'leftover words')";
    ASSERT_TRUE(db::exec(ctx.conn.get(), stray.c_str()).ok());

    ASSERT_TRUE(index_bytes("second.txt", "fresh words"));
    const auto second = stored(dir.file("second.txt"));
    ASSERT_TRUE(second);
    // Confirms that the new file did get the id of the stray row, without which the checks below
    // would prove nothing.
    EXPECT_EQ(second->row.id, first->row.id + 1);
    EXPECT_EQ(second->fts_rows, 1);
    EXPECT_EQ(second->row.content, "fresh words");
    db::Stmt q = db::prepare(ctx.conn.get(), "SELECT count(*) FROM fts WHERE fts MATCH 'leftover OR stray'");
    ASSERT_EQ(q.step(), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(q.get(), 0), 0);
}

TEST_F(IndexWriterTest, StoresNamesThatAreNotUtf8Lossily) {
    const std::string p = dir.file("caf\xE9 menu.txt");  // a Latin-1 name on disk
    write_file(p, "soup of the day");
    ASSERT_TRUE(index_file(ctx, p, file_meta(15)));
    // The byte E9 alone is not valid UTF-8 and is stored as U+FFFD, the bytes EF BF BD. The row
    // must be looked up by this form, as the path on disk does not match it. The replacement
    // character does not appear in the tokens.
    const std::string shown = dir.path().string() + "/caf\xEF\xBF\xBD menu.txt";
    const auto s = stored(shown);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->row.name, "caf\xEF\xBF\xBD menu.txt");
    EXPECT_EQ(s->row.content, "soup of the day");  // read through the path as it is on disk
    EXPECT_EQ(s->row.name_tokens, "caf\xEF\xBF\xBD menu.txt caf menu txt");
}

// No transaction is open here, so each statement commits by itself. The row in `files` therefore
// remains, with `has_content` set, though its full-text row could not be written.
TEST_F(IndexWriterTest, AFailingStatementIsReportedOnStandardError) {
    const std::string p = dir.file("orphan.txt");
    write_file(p, "words");
    ASSERT_TRUE(db::exec(ctx.conn.get(), "DROP TABLE vocab; DROP TABLE fts;").ok());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(index_file(ctx, p, file_meta(5)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Nalvo: could not index " + p + ": no such table: fts\n");
    // The files row was written before the failing statement.
    db::Stmt q = db::prepare(ctx.conn.get(), "SELECT has_content FROM files WHERE path = ?1");
    q.bind(1, std::string_view(p));
    ASSERT_EQ(q.step(), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(q.get(), 0), 1);
}

TEST_F(IndexWriterTest, ALockedDatabaseFailsAfterTheBusyTimeout) {
    // The writer waits 100 ms on the lock in place of 5 s: the failure is the same.
    const auto usual = index_busy_timeout();
    // Set before the database is opened and put back straight after, ahead of any assertion that
    // could leave the test early and pass the short wait on to later tests.
    set_index_busy_timeout(std::chrono::milliseconds(100));
    auto writer = open_index_db(dir.file("index.sqlite"));
    set_index_busy_timeout(usual);
    ASSERT_TRUE(writer.ok()) << writer.error().text;
    ctx.conn = std::move(writer).value();
    const std::string p = dir.file("busy.txt");
    write_file(p, "words");
    ASSERT_TRUE(index_file(ctx, p, file_meta(5)));  // the statements exist before the lock
    auto other = open_index_db(dir.file("index.sqlite"));
    ASSERT_TRUE(other.ok());
    // BEGIN IMMEDIATE takes the write lock at once, and it is held until the COMMIT below. The
    // writer can then only wait and give up.
    ASSERT_TRUE(db::exec(other->get(), "BEGIN IMMEDIATE; UPDATE files SET opens = opens + 1;").ok());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(index_file(ctx, p, file_meta(5)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Nalvo: could not index " + p + ": database is locked\n");
    ASSERT_TRUE(db::exec(other->get(), "COMMIT;").ok());
    // The same call works once the lock is gone, so the failure left no statement of the writer in
    // an unusable state.
    EXPECT_TRUE(index_file(ctx, p, file_meta(5)));
}

// `index_file` must neither begin nor commit by itself. SQLite refuses a BEGIN inside a
// transaction, and a COMMIT would show the row to the second connection too early.
TEST_F(IndexWriterTest, WritesInsideTheCallersTransaction) {
    ASSERT_TRUE(db::exec(ctx.conn.get(), "BEGIN").ok());
    ASSERT_TRUE(index_bytes("in-tx.txt", "pending"));
    auto reader = open_index_db(dir.file("index.sqlite"));
    ASSERT_TRUE(reader.ok());
    db::Stmt q = db::prepare(reader->get(), "SELECT count(*) FROM files");
    ASSERT_EQ(q.step(), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(q.get(), 0), 0);
    // The reset ends the read that the first step began. Without it the next step would go on with
    // the old result instead of counting again, and would not see the committed row.
    q.reset();
    ASSERT_TRUE(db::exec(ctx.conn.get(), "COMMIT").ok());
    ASSERT_EQ(q.step(), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(q.get(), 0), 1);
}
