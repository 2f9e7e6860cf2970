#include "db/fts_rank_terms.h"

#include <optional>

namespace nalvo {

namespace {

constexpr const char* kRankRowsType = "nalvo-rank-rows";
// The weights of the columns (name tokens, content) in the hits.
constexpr double kColumnWeights[] = {4.0, 1.0};

// The tokens of a row from its entry in the size table: one varint per column
// (SQLite's varint: big-endian groups of seven bits, the high bit set on all
// but the last byte), summed. Nothing unless the blob holds exactly `columns`
// varints of at most 32 bits.
std::optional<std::int64_t> row_tokens(sqlite3_value* sz, int columns) {
    if (sqlite3_value_type(sz) != SQLITE_BLOB) return std::nullopt;
    const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(sz));
    const int n = sqlite3_value_bytes(sz);
    std::int64_t total = 0;
    int at = 0;
    for (int c = 0; c < columns; ++c) {
        std::uint64_t v = 0;
        int len = 0;
        while (true) {
            if (at >= n || ++len > 5) return std::nullopt;
            const unsigned char byte = p[at++];
            v = (v << 7) | (byte & 0x7f);
            if (!(byte & 0x80)) break;
        }
        if (v > 0x7fffffff) return std::nullopt;
        total += static_cast<std::int64_t>(v);
    }
    if (at != n) return std::nullopt;
    return total;
}

}  // namespace

bool bind_rank_rows(sqlite3_stmt* stmt, int i, RankRows* rows) {
    return sqlite3_bind_pointer(stmt, i, rows, kRankRowsType, nullptr) == SQLITE_OK;
}

void rank_terms_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                         sqlite3_value** argv) {
    auto* out = argc == 2 ? static_cast<RankRows*>(sqlite3_value_pointer(argv[1], kRankRowsType)) : nullptr;
    const int phrases = api->xPhraseCount(fts);
    if (!out || phrases < 0) {
        sqlite3_result_error(ctx, "nalvo_rank_terms: nowhere to collect the rows", -1);
        return;
    }
    const auto fail = [&] { sqlite3_result_error(ctx, "nalvo_rank_terms: cannot read the row", -1); };
    if (out->ids.empty()) {
        sqlite3_int64 rows = 0, tokens = 0;
        if (api->xRowCount(fts, &rows) != SQLITE_OK || api->xColumnTotalSize(fts, -1, &tokens) != SQLITE_OK)
            return fail();
        out->phrases = static_cast<std::size_t>(phrases);
        out->table_rows = rows;
        out->table_tokens = tokens;
    } else if (out->phrases != static_cast<std::size_t>(phrases)) {
        return fail();
    }

    const std::size_t at = out->hits.size();
    out->hits.resize(at + out->phrases, 0.0);
    int hits = 0;
    if (api->xInstCount(fts, &hits) != SQLITE_OK) return fail();
    for (int i = 0; i < hits; ++i) {
        int phrase = 0, column = 0, offset = 0;
        if (api->xInst(fts, i, &phrase, &column, &offset) != SQLITE_OK || phrase < 0 || phrase >= phrases)
            return fail();
        out->hits[at + static_cast<std::size_t>(phrase)] += column >= 0 && column < 2 ? kColumnWeights[column] : 1.0;
    }
    std::int64_t row_size = 0;
    if (const auto t = row_tokens(argv[0], api->xColumnCount(fts))) {
        row_size = *t;
    } else {
        int n = 0;
        if (api->xColumnSize(fts, -1, &n) != SQLITE_OK) return fail();
        row_size = n;
    }
    out->ids.push_back(api->xRowid(fts));
    out->tokens.push_back(row_size);
    sqlite3_result_null(ctx);
}

}  // namespace nalvo
