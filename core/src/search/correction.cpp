#include "search/correction.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "db/sqlite.h"
#include "search/content_query.h"
#include "search/edit_distance.h"
#include "search/index_terms.h"
#include "text/unicode.h"

namespace nalvo {

namespace {

constexpr const char* kProbeQuery = "SELECT 1 FROM fts WHERE fts MATCH ?1 LIMIT 1";
constexpr const char* kVocabQuery =
    "SELECT term, doc FROM vocab WHERE term >= ?1 AND term < ?2 AND length(term) BETWEEN ?3 AND ?4";
// The number of files whose name tokens or content hold one term.
constexpr const char* kTermDocQuery = "SELECT doc FROM vocab WHERE term = ?1";
// U+10FFFF, the top of the term range after a word's first character.
constexpr std::string_view kTopOfRange = "\xF4\x8F\xBF\xBF";

// Some indexed word of a name or a document begins with word.
bool probe_finds(sqlite3* conn, const std::string& word) {
    db::Stmt s = db::prepare(conn, kProbeQuery);
    if (!s) return false;
    const std::string expr = build_match_expr({word});
    return s.bind(1, std::string_view(expr)) && s.step() == SQLITE_ROW;
}

// The characters of a text as SQLite's length() counts them: up to the first
// NUL, each lead byte with the continuation bytes after it once, and every
// other byte once.
std::size_t sqlite_length(std::string_view t) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.size() && t[i] != '\0'; ++n) {
        const auto c = static_cast<unsigned char>(t[i++]);
        if (c >= 0xC0)
            while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
    }
    return n;
}

// The nearest vocabulary term for word (n characters), when one lies close
// enough: the best row of kVocabQuery, read in its order. The range's terms
// come from the full-text index itself (index_terms), and `vocab` is asked for
// the count of those that pass the statement's length window and lie close
// enough, which gives the same rows in the same order without reading every
// hit of every term in the range; when the index cannot be read so, the
// statement runs.
std::optional<std::string> nearest_term(sqlite3* conn, const std::string& word, std::size_t n) {
    const std::size_t d_max = n >= kLongWord ? 2 : 1;
    std::size_t first_end = 0;
    (void)text::next_char(word, first_end);
    const std::string low = word.substr(0, first_end);
    const std::string high = low + std::string(kTopOfRange);
    std::optional<std::string> best;
    std::size_t best_d = 0;
    std::int64_t best_doc = 0;
    const auto offer = [&](std::string_view term, std::int64_t doc, std::size_t d) {
        if (!best || d < best_d || (d == best_d && doc > best_doc)) {
            best = std::string(term);
            best_d = d;
            best_doc = doc;
        }
    };
    // The statement's own tests first: a term must read as text and lie in
    // the length window; then it must lie close enough.
    const auto close = [&](std::string_view t) {
        const std::size_t len = sqlite_length(t);
        return len >= n - d_max && len <= n + d_max && text::is_valid_utf8(t) &&
               bounded_edit_distance(word, t, d_max) <= d_max;
    };
    if (auto terms = index_terms(conn, low, high, close)) {
        db::Stmt count = db::prepare(conn, kTermDocQuery);
        if (count) {
            for (const std::string& t : *terms) {
                count.reset();
                if (!count.bind(1, std::string_view(t)) || count.step() != SQLITE_ROW) continue;  // no row holds it
                if (const auto doc = db::column_int(count.get(), 0))
                    offer(t, *doc, bounded_edit_distance(word, t, d_max));
            }
            return best;
        }
    }
    db::Stmt s = db::prepare(conn, kVocabQuery);
    if (!s || !s.bind(1, std::string_view(low)) || !s.bind(2, std::string_view(high)) ||
        !s.bind(3, static_cast<std::int64_t>(n - d_max)) || !s.bind(4, static_cast<std::int64_t>(n + d_max)))
        return std::nullopt;
    while (s.step() == SQLITE_ROW) {
        const auto term = db::column_text(s.get(), 0);
        const auto doc = db::column_int(s.get(), 1);
        if (!term || !doc) continue;
        const std::size_t d = bounded_edit_distance(word, *term, d_max);
        if (d <= d_max) offer(*term, *doc, d);
    }
    return best;
}

}  // namespace

CorrectedWords correct_words(const NameIndex& index, const std::vector<std::string>& words, const SearchStop& stop) {
    CorrectedWords out{words, false};
    sqlite3* conn = index.conn.get();
    if (!conn) return out;
    for (std::string& w : out.words) {
        if (stop.requested()) break;
        const std::size_t n = text::char_count(w);
        if (n < kShortestCorrected) continue;
        if (probe_finds(conn, w)) continue;
        if (auto term = nearest_term(conn, w, n)) {
            w = std::move(*term);
            out.changed = true;
        }
    }
    return out;
}

}  // namespace nalvo
