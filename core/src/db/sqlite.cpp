#include "db/sqlite.h"

#include "text/unicode.h"

namespace nalvo::db {

std::string last_error(sqlite3* db) {
    const char* m = db ? sqlite3_errmsg(db) : nullptr;
    return m ? std::string(m) : std::string("out of memory");
}

namespace {
Stmt prepare_with(sqlite3* db, std::string_view sql, unsigned flags) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return Stmt();
    }
    return Stmt(s);
}
}  // namespace

Stmt prepare(sqlite3* db, std::string_view sql) { return prepare_with(db, sql, 0); }
Stmt prepare_persistent(sqlite3* db, std::string_view sql) {
    return prepare_with(db, sql, SQLITE_PREPARE_PERSISTENT);
}

// Each read takes the column's value once (one call into the statement) and
// then asks the value for its type and content, which is cheaper than a
// sqlite3_column_* call per question on hot paths such as the name-index load.
std::optional<std::int64_t> column_int(sqlite3_stmt* s, int i) {
    sqlite3_value* v = sqlite3_column_value(s, i);
    if (sqlite3_value_type(v) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_value_int64(v);
}

std::optional<double> column_real(sqlite3_stmt* s, int i) {
    sqlite3_value* v = sqlite3_column_value(s, i);
    const int t = sqlite3_value_type(v);
    if (t == SQLITE_FLOAT) return sqlite3_value_double(v);
    if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_value_int64(v));
    return std::nullopt;
}

std::optional<std::string_view> column_raw_text(sqlite3_stmt* s, int i) {
    sqlite3_value* v = sqlite3_column_value(s, i);
    if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
    // The index database is UTF-8 (SQLite's default, which open_index_db keeps),
    // so the stored bytes are the text; reading them as a blob skips the copy
    // that SQLite makes to add a terminating zero.
    const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
    const int n = sqlite3_value_bytes(v);
    if (!p) return n == 0 ? std::optional<std::string_view>(std::string_view()) : std::nullopt;
    return std::string_view(p, static_cast<std::size_t>(n));
}

std::optional<std::string_view> column_text(sqlite3_stmt* s, int i) {
    const auto v = column_raw_text(s, i);
    if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

VoidResult exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string text = msg ? msg : last_error(db);
        sqlite3_free(msg);
        return Error{std::move(text)};
    }
    return ok_result();
}

}  // namespace nalvo::db
