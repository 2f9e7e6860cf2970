// Thin RAII wrappers over SQLite's C interface: a connection that closes itself
// and a prepared statement that finalizes itself, with the few typed helpers the
// index needs. Reads follow one rule everywhere: a column is read only when it
// holds the expected type (see the column_* helpers).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nalvo::db {

struct ConnCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Conn = std::unique_ptr<sqlite3, ConnCloser>;

// SQLite's message for the last failing call on db.
std::string last_error(sqlite3* db);

class Stmt {
public:
    Stmt() = default;
    // Takes over s: the statement is finalized with this object.
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Stmt& operator=(Stmt&& o) noexcept {
        if (this != &o) {
            sqlite3_finalize(s_);
            s_ = o.s_;
            o.s_ = nullptr;
        }
        return *this;
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() { sqlite3_finalize(s_); }

    sqlite3_stmt* get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

    // Binds by 1-based parameter index; text is bound as a copy-free view, so it
    // must outlive the next step.
    bool bind(int i, std::int64_t v) { return sqlite3_bind_int64(s_, i, v) == SQLITE_OK; }
    bool bind(int i, double v) { return sqlite3_bind_double(s_, i, v) == SQLITE_OK; }
    bool bind(int i, std::string_view v) {
        return sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
    }
    int step() { return sqlite3_step(s_); }
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

// Prepares sql on db; an empty Stmt when it cannot be prepared.
Stmt prepare(sqlite3* db, std::string_view sql);
// Prepares sql on db for repeated use (SQLITE_PREPARE_PERSISTENT).
Stmt prepare_persistent(sqlite3* db, std::string_view sql);

// Typed column reads. Each gives nothing when the column holds another type:
// an integer column takes only an integer, a floating-point column an integer or
// a real (converted), a text column only text that is valid UTF-8.
std::optional<std::int64_t> column_int(sqlite3_stmt* s, int i);
std::optional<double> column_real(sqlite3_stmt* s, int i);
std::optional<std::string_view> column_text(sqlite3_stmt* s, int i);
// A text column's bytes without the UTF-8 check, for callers that check later.
std::optional<std::string_view> column_raw_text(sqlite3_stmt* s, int i);

// Runs a statement batch with sqlite3_exec; the error is SQLite's message.
VoidResult exec(sqlite3* db, const char* sql);

}  // namespace nalvo::db
