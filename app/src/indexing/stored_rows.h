// The index's rows as a full scan or a folder sync compares them with the
// disk: a table of path -> (id, mtime, size) with a mark for each entry the
// walk saw, read in one query, and the deletion of the rows it did not see.
// Used by the indexer thread (the table is filled on a thread of its own
// during a full scan, and handed over before the indexer thread looks at it);
// the loaders read through the connection they are given and keep nothing of
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace nalvo {

// Rows of `files`: path -> (id, mtime, size), with the mark of the entries
// walked. The paths live back to back in one buffer and an open-addressing
// table finds them, so that loading 100,000 rows costs a handful of
// allocations.
class StoredRows {
public:
    struct Row {
        std::size_t offset = 0;
        std::uint32_t length = 0;
        bool seen = false;
        std::int64_t id = 0;
        double mtime = 0.0;
        std::int64_t size = 0;
    };

    void reserve(std::size_t n) { rows_.reserve(n); }
    void add(std::string_view path, std::int64_t id, double mtime, std::int64_t size) {
        rows_.push_back(Row{text_.size(), static_cast<std::uint32_t>(path.size()), false, id, mtime, size});
        text_.append(path);
    }
    // Builds the lookup table; called once after the last add.
    void index();
    // The row stored under path, or null; it stays valid while this table
    // lives.
    Row* find(std::string_view p);
    std::string_view path(const Row& r) const { return std::string_view(text_).substr(r.offset, r.length); }
    const std::vector<Row>& rows() const { return rows_; }

private:
    static std::size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
    std::string text_;
    std::vector<Row> rows_;
    std::vector<std::uint32_t> slots_;  // row index + 1; 0 for an empty slot
    std::size_t mask_ = 0;
};

// Deletes rows by id: the `files` row and the `fts` row of each. Lives on the
// thread that owns db, inside its transaction, and must not outlive db.
class RowDeleter {
public:
    explicit RowDeleter(sqlite3* db);
    void remove(std::int64_t id);

private:
    db::Stmt file_, fts_;
};

// Every readable row of `files`, read in one query.
StoredRows read_stored_rows(sqlite3* db);

// The readable rows below the stored path text (not its own row).
StoredRows read_rows_below(sqlite3* db, std::string_view text);

// "r/" for a root r, so that a stored path lies below r when it starts with it.
std::string below_prefix(const std::string& root_text);

// Deletes the rows of rows that no walk saw and whose path lies below one of
// the prefixes; the number of rows deleted.
std::size_t delete_unseen(sqlite3* db, const StoredRows& rows, const std::vector<std::string>& prefixes);

}  // namespace nalvo
