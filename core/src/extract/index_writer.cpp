#include "extract/index_writer.h"

#include <array>
#include <cstdio>
#include <vector>

#include "db/sqlite.h"
#include "extract/legacy_doc.h"
#include "extract/pdf_text.h"
#include "extract/rtf_text.h"
#include "extract/text_decode.h"
#include "extract/zip_text.h"
#include "text/name_rules.h"
#include "text/name_rules_impl.h"
#include "text/path.h"
#include "text/unicode.h"

namespace nalvo {

namespace {

constexpr std::uint32_t kNoContentAttributes =
    FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_RECALL_ON_OPEN | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;  // 0x441000

constexpr std::uint64_t kTextReadCap = 2'000'000;
constexpr std::uint64_t kRtfReadCap = 20'000'000;
constexpr std::uint64_t kDocReadCap = 150'000'000;

constexpr std::array<std::string_view, 66> kTextExtensions = {
    "txt",  "text", "md",   "markdown", "org",  "rst",  "tex",  "log", "nfo", "diz",  "csv",  "tsv",
    "json", "jsonl", "xml", "yaml",     "yml",  "toml", "ini",  "cfg", "conf", "inf", "reg",  "html",
    "htm",  "css",  "scss", "less",     "c",    "cc",   "cpp",  "h",   "hpp", "cs",   "vb",   "vbs",
    "java", "kt",   "go",   "rs",       "rb",   "py",   "php",  "pl",  "lua", "r",    "dart", "js",
    "mjs",  "cjs",  "ts",   "tsx",      "jsx",  "vue",  "swift", "sql", "sh", "bat",  "cmd",  "ps1",
    "psm1", "srt",  "vtt",  "ics",      "vcf",  "eml",
};

bool is_text_extension(std::string_view ext) {
    for (const std::string_view e : kTextExtensions) {
        if (e == ext) return true;
    }
    return false;
}

std::optional<std::string> zip_parts(const std::string& path, const std::vector<std::string>& members,
                                     const std::optional<SlidePattern>& slides = std::nullopt) {
    return extract_zip_parts(path, members, slides);
}

enum class Extractor { text, pdf, open_document, rtf, legacy_word, word, excel, power_point };

// The dispatch table: the extractor for a lower-case extension.
std::optional<Extractor> extractor_for(std::string_view ext) {
    if (is_text_extension(ext)) return Extractor::text;
    if (ext == "pdf") return Extractor::pdf;
    if (ext == "odt" || ext == "ods" || ext == "odp") return Extractor::open_document;
    if (ext == "rtf") return Extractor::rtf;
    if (ext == "doc") return Extractor::legacy_word;
    if (ext == "docx" || ext == "docm" || ext == "dotx") return Extractor::word;
    if (ext == "xlsx" || ext == "xlsm") return Extractor::excel;
    if (ext == "pptx" || ext == "ppsx") return Extractor::power_point;
    return std::nullopt;
}

// The content gate: whether a file's text is extracted at all.
bool passes_content_gate(const FileMeta& meta) {
    const bool is_dir = (meta.attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link(meta);
    return !(meta.attributes & kNoContentAttributes) && !is_dir && meta.size >= 1 && meta.size <= kMaxContentFileSize;
}

// Runs the extractor on the file.
std::optional<std::string> dispatch(const std::string& path, Extractor kind, std::uint64_t size) {
    switch (kind) {
        case Extractor::text: {
            const auto bytes = read_file_capped(path, kTextReadCap);
            if (!bytes) return std::nullopt;
            return decode_text_bytes(*bytes);
        }
        case Extractor::pdf:
            if (size >= kPdfSizeLimit) return std::nullopt;
            return extract_pdf_text(path);
        case Extractor::open_document: return zip_parts(path, {"content.xml"});
        case Extractor::rtf: {
            auto bytes = read_file_capped(path, kRtfReadCap);
            if (!bytes) return std::nullopt;
            return rtf_to_text(std::move(*bytes));
        }
        case Extractor::legacy_word: {
            const auto bytes = read_file_capped(path, kDocReadCap);
            if (!bytes) return std::nullopt;
            return extract_legacy_doc_text(*bytes);
        }
        case Extractor::word: return zip_parts(path, {"word/document.xml", "word/footnotes.xml"});
        case Extractor::excel: return zip_parts(path, {"xl/sharedStrings.xml"});
        case Extractor::power_point: return zip_parts(path, {}, SlidePattern{"ppt/slides/slide", ".xml"});
    }
    return std::nullopt;
}

// The trimmed text cut to its first kMaxContentChars characters; none when
// nothing remains.
std::optional<std::string> trim_and_cut(std::string_view text) {
    const std::string_view t = text::trim(text);
    if (t.empty()) return std::nullopt;
    std::size_t end = 0;
    for (std::size_t chars = 0; chars < kMaxContentChars && end < t.size(); ++chars) {
        const auto b = static_cast<unsigned char>(t[end]);
        if (b < 0x80) {
            ++end;
        } else {
            text::next_char(t, end);
        }
    }
    return std::string(t.substr(0, end));
}

// The statements, exactly as they are run. The upsert yields the row's id
// without RETURNING: a RETURNING statement opens a savepoint, and every
// savepoint makes FTS5 write out its pending terms, which made each file cost
// a flush of the full-text index (about a third of the speed). A new row's id
// is the connection's last inserted rowid; an updated row's is looked up by
// its path, within the same transaction.
constexpr const char* kUpsertSql =
    "\n"
    "    INSERT INTO files(path, name, ext, size, mtime, is_dir, has_content)\n"
    "    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "    ON CONFLICT(path) DO UPDATE SET\n"
    "        name = excluded.name, ext = excluded.ext, size = excluded.size,\n"
    "        mtime = excluded.mtime, is_dir = excluded.is_dir, has_content = excluded.has_content\n";
constexpr const char* kRowIdSql = "SELECT id FROM files WHERE path = ?1";
constexpr const char* kDeleteFtsSql = "DELETE FROM fts WHERE rowid = ?1";
constexpr const char* kInsertFtsSql = "INSERT INTO fts(rowid, name_tokens, content) VALUES (?1, ?2, ?3)";

// The writer's statements, prepared once for the connection in use on this
// thread and reused; a statement that fails to prepare is tried again on the
// next call. Held statements keep a closed connection's memory alive (SQLite
// closes it for good when they are finalized), so a connection seen earlier can
// never share its address with a new one.
enum Statement { kUpsert, kDeleteFts, kInsertFts, kRowId };

struct StatementCache {
    sqlite3* db = nullptr;
    std::array<db::Stmt, 4> stmts;

    sqlite3_stmt* get(sqlite3* conn, int which) {
        if (conn != db) {
            for (auto& s : stmts) s = db::Stmt();
            db = conn;
        }
        db::Stmt& s = stmts[static_cast<std::size_t>(which)];
        if (!s) {
            static constexpr const char* kSql[4] = {kUpsertSql, kDeleteFtsSql, kInsertFtsSql, kRowIdSql};
            s = db::prepare_persistent(conn, kSql[which]);
        }
        return s.get();
    }
};

thread_local StatementCache t_statements;

// Resets a statement when it goes out of scope, so that it holds no lock and
// no bound text between calls.
struct ResetOnExit {
    sqlite3_stmt* s;
    ~ResetOnExit() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

// The line on standard error for a write that failed; dropped when there is no
// standard error.
void report_failure(const std::string& path_text, const std::string& error) {
    const std::string line = "Nalvo: could not index " + path_text + ": " + error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}
void report_failure(const std::string& path_text, sqlite3* conn) { report_failure(path_text, db::last_error(conn)); }

bool bind_text(sqlite3_stmt* s, int i, std::string_view v) {
    return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
}

}  // namespace

std::string index_extension(std::string_view name) {
    if (name == "..") return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return text::to_lower(name.substr(dot + 1));
}

std::optional<std::string> extract_content(const std::string& path, std::string_view ext, const FileMeta& meta) {
    if (!passes_content_gate(meta)) return std::nullopt;
    const auto kind = extractor_for(ext);
    if (!kind) return std::nullopt;
    const auto text = dispatch(path, *kind, meta.size);
    if (!text) return std::nullopt;
    return trim_and_cut(*text);
}

bool extracts_content(std::string_view ext, const FileMeta& meta) {
    return passes_content_gate(meta) && extractor_for(ext).has_value();
}

IndexRow index_row_fields(const std::string& path, const FileMeta& meta) {
    IndexRow row;
    const std::string_view last = text::path_file_name(path);
    if (last.empty()) return row;
    row.named = true;
    row.name = text::to_utf8_lossy(last);
    row.ext = index_extension(row.name);
    row.is_dir = (meta.attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link(meta);
    row.size = static_cast<std::int64_t>(meta.size);
    // The name, then its tokens in lower case, separated by blanks.
    row.name_tokens = row.name;
    row.name_tokens += ' ';
    bool first = true;
    for_each_name_token(row.name, [&](std::size_t b, std::size_t e) {
        if (!first) row.name_tokens += ' ';
        first = false;
        text::append_lower(row.name_tokens, std::string_view(row.name).substr(b, e - b));
    });
    row.path_text = text::to_utf8_lossy(path);
    row.mtime = filetime_to_unix_seconds(meta.last_write);
    return row;
}

IndexRow prepare_index_row(const std::string& path, const FileMeta& meta) {
    IndexRow row = index_row_fields(path, meta);
    if (row.named) row.content = extract_content(path, row.ext, meta);
    return row;
}

bool index_file(IndexContext& ctx, const std::string& path, const FileMeta& meta) {
    return write_index_row(ctx, prepare_index_row(path, meta));
}

bool write_index_row(IndexContext& ctx, const IndexRow& row) {
    if (!row.named) return false;
    const std::string& path_text = row.path_text;
    const std::string& name_tokens = row.name_tokens;
    const std::optional<std::string>& content = row.content;
    sqlite3* conn = ctx.conn.get();
    std::int64_t id = 0;
    {
        sqlite3_stmt* s = t_statements.get(conn, kUpsert);
        if (!s) {
            report_failure(path_text, conn);
            return false;
        }
        ResetOnExit reset{s};
        bind_text(s, 1, path_text);
        bind_text(s, 2, row.name);
        bind_text(s, 3, row.ext);
        sqlite3_bind_int64(s, 4, row.size);
        sqlite3_bind_double(s, 5, row.mtime);
        sqlite3_bind_int64(s, 6, row.is_dir ? 1 : 0);
        sqlite3_bind_int64(s, 7, content ? 1 : 0);
        sqlite3_set_last_insert_rowid(conn, 0);
        if (sqlite3_step(s) != SQLITE_DONE) {
            report_failure(path_text, conn);
            return false;
        }
        id = sqlite3_last_insert_rowid(conn);
    }
    const bool inserted = id != 0;
    if (id == 0) {
        // The path was stored already: the row kept its id.
        sqlite3_stmt* s = t_statements.get(conn, kRowId);
        if (!s) {
            report_failure(path_text, conn);
            return false;
        }
        ResetOnExit reset{s};
        bind_text(s, 1, path_text);
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_ROW) {
            report_failure(path_text, rc == SQLITE_DONE ? std::string("Query returned no rows") : db::last_error(conn));
            return false;
        }
        id = sqlite3_column_int64(s, 0);
    }
    // Steps a full-text statement with the row's id bound (and the row's texts
    // for the insert); on failure, error holds SQLite's message taken before
    // the reset.
    std::string error;
    const auto run_fts = [&](Statement which) {
        sqlite3_stmt* s = t_statements.get(conn, which);
        if (!s) {
            error = db::last_error(conn);
            return SQLITE_ERROR;
        }
        ResetOnExit reset{s};
        sqlite3_bind_int64(s, 1, id);
        if (which == kInsertFts) {
            bind_text(s, 2, name_tokens);
            bind_text(s, 3, content ? std::string_view(*content) : std::string_view(""));
        }
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) error = db::last_error(conn);
        return rc;
    };
    // A row that was just inserted has no full-text row yet (the two are always
    // deleted together), so only an updated row's old one is deleted first.
    // Should a stray full-text row hold the id all the same, the insert meets
    // it as a constraint failure; it is deleted and the insert runs again.
    int rc = inserted ? SQLITE_DONE : run_fts(kDeleteFts);
    if (rc == SQLITE_DONE) rc = run_fts(kInsertFts);
    if ((rc & 0xff) == SQLITE_CONSTRAINT && inserted) {
        rc = run_fts(kDeleteFts);
        if (rc == SQLITE_DONE) rc = run_fts(kInsertFts);
    }
    if (rc != SQLITE_DONE) {
        report_failure(path_text, error);
        return false;
    }
    return true;
}

}  // namespace nalvo
