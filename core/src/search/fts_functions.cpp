#include "search/fts_functions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "db/sqlite.h"

namespace nalvo {

// Collects the rows of one rowid range: ?1 the MATCH text, ?2 and ?3 the
// range, ?4 the RankRows; one row (holding nothing) per matching row, in rowid
// order.
constexpr const char* kRankTermsRangeQuery =
    "SELECT nalvo_rank_terms(fts, d.sz, ?4) FROM fts LEFT JOIN fts_docsize d ON d.id = fts.rowid"
    " WHERE fts MATCH ?1 AND fts.rowid BETWEEN ?2 AND ?3";

namespace {

constexpr const char* kRankRowsType = "nalvo-rank-rows";
constexpr const char* kRankFunction = "nalvo_rank_terms";
constexpr const char* kSnippetFunction = "nalvo_snippet";
constexpr const char* kKeptRowFunction = "nalvo_kept_row";
constexpr const char* kKeptRowsType = "nalvo-kept-rows";
// bm25's constants, and the weights of the content query: a name token counts
// four times a word of the text.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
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

// nalvo_rank_terms(fts, sz, rows): appends the current row to rows, its tokens
// from sz (its entry in the size table; when that is missing or not as
// expected, FTS5 is asked).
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

// nalvo_snippet(fts, column, open, close, ellipsis, tokens): the text that
// snippet() gives with the same arguments, worked out in time linear in the
// phrase hits of the column, and reading the column's text only as far as the
// last hit and the chosen fragment.
//
// The fragment is chosen as snippet() chooses it. Every hit of the column
// proposes a window of `tokens` tokens starting at that hit, and the start of
// the sentence holding the hit, when that lies before it, proposes another (a
// sentence starts at the first token and at a token that follows white space
// after a '.' or ':'). A window scores 1,000 for each phrase with a hit inside
// it and 1 for each further hit; a sentence start adds 100, or 120 at the
// first token. The first window with the highest score wins. A hit's own window
// is then centred on the hits that it holds (from its first hit, half the
// tokens that they leave free earlier) and kept inside the text; a sentence
// start stays where it is. When the column has no more tokens than `tokens`,
// no sentence start is proposed. With no hit the fragment starts at the first
// token.
//
// The text: an ellipsis unless the fragment starts at the first token, then
// the column's text from the fragment's first token (from the start of the
// text at the first token) to the end of its last, then the rest of the text
// when that was the column's last token, else an ellipsis. Each run of hits
// that overlap (a hit and those that start before it ends) and that starts
// inside the fragment is put between open and close; one still open at the
// fragment's end is closed there.
struct Hit {
    int offset;  // token position in the column
    int phrase;
    int size;    // the phrase's tokens
};

struct Token {
    int start, end;  // byte offsets in the text
};

struct TokenScan {
    const char* text;
    int limit;  // tokens to record at most
    std::vector<Token> tokens;
    std::vector<int> sentence_starts;
};

constexpr int kScanFull = 1000;  // xTokenize's result when the callback stopped it

int scan_token(void* ctx, int flags, const char*, int, int start, int end) {
    auto* scan = static_cast<TokenScan*>(ctx);
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    if (static_cast<int>(scan->tokens.size()) >= scan->limit) return kScanFull;
    const int pos = static_cast<int>(scan->tokens.size());
    if (pos == 0) {
        scan->sentence_starts.push_back(0);
    } else {
        int i = start - 1;
        char c = 0;
        for (; i >= 0; --i) {
            c = scan->text[i];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        }
        if (i != start - 1 && (c == '.' || c == ':')) scan->sentence_starts.push_back(pos);
    }
    scan->tokens.push_back({start, end});
    return SQLITE_OK;
}

// Scores the window [from, from + tokens) over the column's hits (sorted by
// offset), with the first and the last of its hits in their order.
struct WindowScore {
    long score = 0;
    int first = -1;  // offset of its first hit
    int last_end = 0;  // offset after its last hit
};

WindowScore score_window(const std::vector<Hit>& hits, std::size_t begin, long from, int tokens,
                         std::vector<char>& seen) {
    WindowScore w;
    const long end = from + tokens;
    std::fill(seen.begin(), seen.end(), 0);
    for (std::size_t i = begin; i < hits.size() && hits[i].offset < end; ++i) {
        const Hit& h = hits[i];
        if (h.offset < from) continue;
        w.score += seen[static_cast<std::size_t>(h.phrase)] ? 1 : 1000;
        seen[static_cast<std::size_t>(h.phrase)] = 1;
        if (w.first < 0) w.first = h.offset;
        w.last_end = h.offset + h.size;
    }
    return w;
}

void snippet_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                      sqlite3_value** argv) {
    if (argc != 5) {
        sqlite3_result_error(ctx, "nalvo_snippet: wrong number of arguments", -1);
        return;
    }
    const int column = sqlite3_value_int(argv[0]);
    const auto text_of = [](sqlite3_value* v) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return std::string_view(t ? t : "");
    };
    const std::string_view open = text_of(argv[1]), close = text_of(argv[2]), ellipsis = text_of(argv[3]);
    const int tokens = sqlite3_value_int(argv[4]);
    const int phrases = api->xPhraseCount(fts);
    if (tokens <= 0 || tokens > 64 || column < 0 || column >= api->xColumnCount(fts) || phrases < 0) {
        sqlite3_result_error(ctx, "nalvo_snippet: bad arguments", -1);
        return;
    }
    const auto fail = [&] { sqlite3_result_error(ctx, "nalvo_snippet: cannot read the row", -1); };

    // The column's hits, in FTS5's order (by offset); the one-by-one scoring
    // below needs that order.
    std::vector<Hit> hits;
    int count = 0;
    if (api->xInstCount(fts, &count) != SQLITE_OK) return fail();
    for (int i = 0; i < count; ++i) {
        int phrase = 0, col = 0, offset = 0;
        if (api->xInst(fts, i, &phrase, &col, &offset) != SQLITE_OK || phrase < 0 || phrase >= phrases) return fail();
        if (col != column) continue;
        if (!hits.empty() && offset < hits.back().offset) return fail();
        hits.push_back({offset, phrase, api->xPhraseSize(fts, phrase)});
    }
    int column_size = 0;
    if (api->xColumnSize(fts, column, &column_size) != SQLITE_OK) return fail();
    const char* text = nullptr;
    int bytes = 0;
    if (api->xColumnText(fts, column, &text, &bytes) != SQLITE_OK) return fail();
    if (!text) return sqlite3_result_null(ctx);

    // The tokens up to the last hit and a fragment's length beyond it: all
    // that the choice of the fragment reads, and almost always all that the
    // fragment shows.
    TokenScan scan{text, 0, {}, {}};
    int reach = 0;
    for (const Hit& h : hits) reach = std::max(reach, h.offset + std::max(h.size, 1));
    scan.limit = reach + tokens;
    const auto tokenize = [&] {
        scan.tokens.clear();
        scan.sentence_starts.clear();
        const int rc = api->xTokenize(fts, text, bytes, &scan, scan_token);
        return rc == SQLITE_OK || rc == kScanFull;
    };
    if (!tokenize()) return fail();

    long best_score = 0;
    long best_start = 0;
    std::vector<char> seen(static_cast<std::size_t>(phrases), 0);
    std::size_t begin = 0;         // the first hit at or after the current hit's offset
    std::size_t sentence_begin = 0;  // the first hit at or after the current sentence's start
    std::size_t sentence = 0;        // the last sentence start at or before the hit
    const bool sentences = !scan.sentence_starts.empty() && column_size > tokens;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const int at = hits[i].offset;
        if (at > column_size) return fail();
        while (hits[begin].offset < at) ++begin;
        const WindowScore w = score_window(hits, begin, at, tokens, seen);
        if (w.score > best_score) {
            long adjusted = w.first - (tokens - (w.last_end - w.first)) / 2;
            if (adjusted + tokens > column_size) adjusted = column_size - tokens;
            if (adjusted < 0) adjusted = 0;
            best_score = w.score;
            best_start = adjusted;
        }
        if (!sentences) continue;
        while (sentence + 1 < scan.sentence_starts.size() && scan.sentence_starts[sentence + 1] <= at) ++sentence;
        const int start = scan.sentence_starts[sentence];
        if (start >= at) continue;
        while (sentence_begin < hits.size() && hits[sentence_begin].offset < start) ++sentence_begin;
        const long score = score_window(hits, sentence_begin, start, tokens, seen).score + (start == 0 ? 120 : 100);
        if (score > best_score) {
            best_score = score;
            best_start = start;
        }
    }

    const long range_end = best_start + tokens - 1;
    if (range_end >= static_cast<long>(scan.tokens.size()) && static_cast<int>(scan.tokens.size()) == scan.limit) {
        scan.limit = std::numeric_limits<int>::max();  // the fragment lies beyond the tokens read: read them all
        if (!tokenize()) return fail();
    }

    // Runs of overlapping hits, from the first that starts inside the fragment.
    struct Run {
        long start = -1, end = -1;
    };
    std::size_t next_hit = 0;
    const auto next_run = [&] {
        Run r;
        while (next_hit < hits.size()) {
            const Hit& h = hits[next_hit];
            const long end = h.offset - 1L + h.size;
            if (r.start < 0) {
                r = {h.offset, end};
            } else if (h.offset <= r.end) {
                r.end = std::max(r.end, end);
            } else {
                break;
            }
            ++next_hit;
        }
        return r;
    };
    Run run = next_run();
    while (run.start >= 0 && run.start < best_start) run = next_run();

    std::string out;
    if (best_start > 0) out += ellipsis;
    long off = 0;
    const long last = std::min<long>(range_end, static_cast<long>(scan.tokens.size()) - 1);
    for (long pos = best_start; pos <= last; ++pos) {
        const Token& t = scan.tokens[static_cast<std::size_t>(pos)];
        if (best_start > 0 && pos == best_start) off = t.start;
        if (pos == run.start) {
            out.append(text + off, static_cast<std::size_t>(t.start - off));
            out += open;
            off = t.start;
        }
        if (pos == run.end) {
            if (run.start < best_start) out += open;
            out.append(text + off, static_cast<std::size_t>(t.end - off));
            out += close;
            off = t.end;
            run = next_run();
        }
        if (pos == range_end) {
            out.append(text + off, static_cast<std::size_t>(t.end - off));
            off = t.end;
            if (pos >= run.start && pos < run.end) out += close;
        }
    }
    if (range_end >= column_size - 1) out.append(text + off, static_cast<std::size_t>(bytes - off));
    else out += ellipsis;
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// nalvo_kept_row(ids, rowid): whether rowid is in the sorted id list bound as ids.
void kept_row_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* kept = static_cast<const std::vector<std::int64_t>*>(sqlite3_value_pointer(argv[0], kKeptRowsType));
    const std::int64_t rowid = sqlite3_value_int64(argv[1]);
    sqlite3_result_int(ctx, kept && std::binary_search(kept->begin(), kept->end(), rowid));
}

// FTS5's interface for adding auxiliary functions to conn; null when conn has none.
fts5_api* fts5_of(sqlite3* conn) {
    fts5_api* api = nullptr;
    db::Stmt s = db::prepare(conn, "SELECT fts5(?1)");
    if (!s || sqlite3_bind_pointer(s.get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr) != SQLITE_OK)
        return nullptr;
    (void)s.step();
    return api;
}

}  // namespace

sqlite3_stmt* prepare_with_own_functions(sqlite3* conn, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &s, nullptr) == SQLITE_OK) return s;
    // The functions are added only when one of them is what is missing, so
    // that a connection does not collect copies of them.
    const std::string_view error = sqlite3_errmsg(conn);
    const auto missing = [&](const char* name) { return error == std::string("no such function: ") + name; };
    if (!missing(kRankFunction) && !missing(kSnippetFunction) && !missing(kKeptRowFunction)) return nullptr;
    fts5_api* api = fts5_of(conn);
    if (!api || api->xCreateFunction(api, kRankFunction, nullptr, rank_terms_function, nullptr) != SQLITE_OK ||
        api->xCreateFunction(api, kSnippetFunction, nullptr, snippet_function, nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(conn, kKeptRowFunction, 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                   kept_row_function, nullptr, nullptr, nullptr) != SQLITE_OK)
        return nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &s, nullptr) == SQLITE_OK) return s;
    return nullptr;
}

std::optional<RankRows> collect_rank_rows(sqlite3* conn, const std::string& expr, std::int64_t lo, std::int64_t hi,
                                          const SearchStop& stop) {
    RankRows rows;
    db::Stmt s(prepare_with_own_functions(conn, kRankTermsRangeQuery));
    if (!s || !s.bind(1, std::string_view(expr)) || !s.bind(2, lo) || !s.bind(3, hi) ||
        sqlite3_bind_pointer(s.get(), 4, &rows, kRankRowsType, nullptr) != SQLITE_OK)
        return std::nullopt;
    int rc;
    for (std::size_t n = 0; (rc = s.step()) == SQLITE_ROW;)
        if (++n % 4096 == 0 && stop.requested()) return std::nullopt;
    if (rc != SQLITE_DONE) return std::nullopt;
    return rows;
}

Bm25::Bm25(std::int64_t table_rows, std::int64_t table_tokens, const std::vector<std::int64_t>& phrase_rows)
    : mean_tokens_(static_cast<double>(table_tokens) / static_cast<double>(table_rows)) {
    for (const std::int64_t n : phrase_rows) {
        double idf = std::log((static_cast<double>(table_rows - n) + 0.5) / (static_cast<double>(n) + 0.5));
        if (idf <= 0.0) idf = 1e-6;
        idf_.push_back(idf);
    }
}

double Bm25::rank(const double* hits, std::int64_t tokens) const {
    const double d = static_cast<double>(tokens);
    double score = 0.0;
    for (std::size_t i = 0; i < idf_.size(); ++i) {
        const double num = hits[i] * (kK1 + 1.0);
        const double den = hits[i] + kK1 * (1 - kB + kB * d / mean_tokens_);
        score += idf_[i] * (num / den);
    }
    return -1.0 * score;
}

bool bind_kept_rows(sqlite3_stmt* stmt, int i, const std::vector<std::int64_t>* ids) {
    return sqlite3_bind_pointer(stmt, i, const_cast<std::vector<std::int64_t>*>(ids), kKeptRowsType, nullptr) ==
           SQLITE_OK;
}

std::optional<std::int64_t> count_phrase_rows(sqlite3* conn, const std::string& phrase_expr) {
    db::Stmt s = db::prepare(conn, "SELECT count(*) FROM fts WHERE fts MATCH ?1");
    if (!s || !s.bind(1, std::string_view(phrase_expr)) || s.step() != SQLITE_ROW) return std::nullopt;
    return db::column_int(s.get(), 0);
}

}  // namespace nalvo
