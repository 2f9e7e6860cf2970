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

std::optional<std::int64_t> column_int(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(s, i);
}

std::optional<double> column_real(sqlite3_stmt* s, int i) {
    const int t = sqlite3_column_type(s, i);
    if (t == SQLITE_FLOAT) return sqlite3_column_double(s, i);
    if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(s, i));
    return std::nullopt;
}

std::optional<std::string_view> column_text(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    const int n = sqlite3_column_bytes(s, i);
    if (!p) return std::string_view();
    const std::string_view v(p, static_cast<std::size_t>(n));
    if (!text::is_valid_utf8(v)) return std::nullopt;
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
