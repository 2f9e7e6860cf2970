/*
 * Rows of the files table are read into memory, indexed by path in an open-addressing hash table,
 * and later compared with what a scan has seen. Both readers call index() last, since find reaches
 * only rows present when it ran. delete_unseen then removes the unmarked rows through RowDeleter.
 */
#include "indexing/stored_rows.h"

#include <algorithm>

#include "indexing/gone_rows.h"

namespace nalvo {

namespace {

// Adds the readable rows (id, path, mtime, size) that s yields; a failed step
// ends them.
void add_rows(db::Stmt& s, StoredRows& rows) {
    sqlite3_stmt* st = s.get();
    while (s.step() == SQLITE_ROW) {
        const auto id = db::column_int(st, 0);
        const auto path = db::column_text(st, 1);
        const auto mtime = db::column_real(st, 2);
        const auto size = db::column_int(st, 3);
        // A row skipped here is unknown to delete_unseen, so it stays in the database.
        if (!id || !path || !mtime || !size) continue;
        rows.add(*path, *id, *mtime, *size);
    }
}

}  // namespace

void StoredRows::index() {
    // The table is a power of two at least twice the row count, so 100 rows get 256 slots. The
    // mask then replaces a modulo, and probing always meets an empty slot to stop at.
    std::size_t cap = 16;
    while (cap < rows_.size() * 2) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    for (std::uint32_t i = 0; i < rows_.size(); ++i) {
        std::size_t h = hash(path(rows_[i])) & mask_;
        while (slots_[h] != 0) {
            if (path(rows_[slots_[h] - 1]) == path(rows_[i])) break;  // a repeated path: the later row wins
            h = (h + 1) & mask_;
        }
        // Slots hold the row position plus one, because 0 marks an empty slot. An earlier row with
        // the same path stays in rows_, but find no longer reaches it.
        slots_[h] = i + 1;
    }
}

StoredRows::Row* StoredRows::find(std::string_view p) {
    if (slots_.empty()) return nullptr;
    for (std::size_t h = hash(p) & mask_; slots_[h] != 0; h = (h + 1) & mask_) {
        Row& r = rows_[slots_[h] - 1];
        if (path(r) == p) return &r;
    }
    return nullptr;
}

StoredRows read_stored_rows(sqlite3* db) {
    StoredRows rows;
    db::Stmt s = db::prepare(db, "SELECT id, path, mtime, size FROM files");
    if (s) {
        // The id span estimates the row count: ids 10 to 59 reserve 50 places, gaps included. An
        // empty table yields NULL, which reads as 0.
        if (db::Stmt n = db::prepare(db, "SELECT max(id) - min(id) + 1 FROM files"); n && n.step() == SQLITE_ROW)
            rows.reserve(
                static_cast<std::size_t>(std::clamp<std::int64_t>(sqlite3_column_int64(n.get(), 0), 0, 1 << 24)));
        add_rows(s, rows);
    }
    rows.index();
    return rows;
}

StoredRows read_rows_below(sqlite3* db, std::string_view text) {
    StoredRows rows;
    db::Stmt s = db::prepare(db, kRowsBelowSql);
    if (s) {
        const BelowRange below(text);
        s.bind(1, std::string_view(below.first));
        s.bind(2, std::string_view(below.past));
        add_rows(s, rows);
    }
    rows.index();
    return rows;
}

// The closing slash keeps siblings apart: "/home/a/" does not match "/home/ab".
std::string below_prefix(const std::string& root_text) {
    if (!root_text.empty() && root_text.back() == '/') return root_text;
    return root_text + "/";
}

RowDeleter::RowDeleter(sqlite3* db)
    : file_(db::prepare_persistent(db, "DELETE FROM files WHERE id = ?1")),
      fts_(db::prepare_persistent(db, "DELETE FROM fts WHERE rowid = ?1")) {}

void RowDeleter::remove(std::int64_t id) {
    for (db::Stmt* s : {&file_, &fts_}) {
        if (!*s) continue;
        s->bind(1, id);
        s->step();
        // The reset readies the statement for the next id, even after a failed step.
        s->reset();
    }
}

std::size_t delete_unseen(sqlite3* db, const StoredRows& rows, const std::vector<std::string>& prefixes) {
    RowDeleter deleter(db);
    std::size_t deleted = 0;
    for (const StoredRows::Row& row : rows.rows()) {
        if (row.seen) continue;
        const std::string_view path = rows.path(row);
        bool below = false;
        for (const auto& prefix : prefixes) {
            // The path must be longer than the prefix, and rows under none of the prefixes are
            // kept even when unseen.
            if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
                below = true;
                break;
            }
        }
        if (!below) continue;
        ++deleted;
        deleter.remove(row.id);
    }
    return deleted;
}

}  // namespace nalvo
