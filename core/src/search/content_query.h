// The full-text content query: the files whose name tokens or document text
// hold every content word as the start of some word, through the `fts` table,
// at most 300, ranked by bm25 (name tokens weigh four times the text) and with
// a snippet of the matching text. Each hit carries the file's data, so that it
// can be shown and scored even when the name index does not hold it yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"
#include "search/hits.h"
#include "search/name_index.h"
#include "search/read_snapshot.h"
#include "search/search_stop.h"

namespace nalvo {

using ContentMap = std::unordered_map<std::int64_t, ContentHit>;

// The statement that search_content runs, with the MATCH text as ?1.
extern const char* const kContentQuery;

// The content hits for words (the query's content words), by file id. No words
// gives an empty map without touching the database. Reports nothing: a
// statement that cannot be prepared or run gives an empty map, an unreadable
// row is left out, an error while stepping keeps the rows read before it.
// Runs on the search's thread under the name-index lock, which guards the
// index's connection; helper connections of ReadSnapshot share the work.
ContentMap search_content(const NameIndex& index, const std::vector<std::string>& words);

// The same hits from the single joined statement kContentQuery on the index's
// connection, snippets built for every row: the form that the fast one must
// equal, and its fallback. Same thread and lock as search_content.
ContentMap search_content_plain(const NameIndex& index, const std::vector<std::string>& words);

// The snippets of some hits, by file id; nothing: no snippet to show.
using SnippetMap = std::unordered_map<std::int64_t, std::optional<std::string>>;

// One search's content queries on one committed state of the index: the hits
// of search_content, ranked over several connections at once, with snippets
// built afterwards only for the hits that the caller asks for (the rows that a
// reply shows) on the same state. Used by one thread at a time (the search's
// thread, or a thread that it starts and joins) under the name-index lock,
// and must not outlive index; while it lives the index's connection is inside
// its read transaction. Once stop is requested, hits() and snippets() give up
// at their next step and return what is then at hand (the caller drops it).
class ContentSearch {
public:
    explicit ContentSearch(const NameIndex& index, unsigned parts = default_read_parts(), SearchStop stop = {});
    ~ContentSearch();
    ContentSearch(const ContentSearch&) = delete;
    ContentSearch& operator=(const ContentSearch&) = delete;

    // search_content's hits for words; when snippets_deferred() is true
    // afterwards, every snippet is absent and snippets() gives them.
    ContentMap hits(const std::vector<std::string>& words);
    bool snippets_deferred() const { return deferred_; }
    // The snippets that search_content would give the hits ids of the last
    // hits() call (each id must be one of its hits). Nothing when they cannot
    // be had as that call's statement would have read them (a failing step, a
    // snippet that is not valid text); the caller then runs the query plainly.
    std::optional<SnippetMap> snippets(std::vector<std::int64_t> ids) const;

private:
    const NameIndex& index_;
    SearchStop stop_;
    ReadSnapshot snap_;
    std::string expr_;
    bool short_words_ = false;  // every word of the last hits() call is served by a prefix index
    bool deferred_ = false;
};

// The FTS5 query text for at least one word: each word without its double
// quotes, as a quoted phrase with a prefix asterisk, joined by single spaces.
// Inside the quotes FTS5 reads no operators, so a word cannot change the query.
std::string build_match_expr(const std::vector<std::string>& words);

// One row of the content statement.
struct ContentRow {
    std::int64_t id = 0;
    double rank = 0.0;
    std::optional<std::string> snippet;  // only when it shows a match («), flattened
    HitRow row;
};

// Steps the content statement to its next readable row; rows whose columns
// cannot be read as their types are passed over. Nothing once the rows end or
// a step fails.
std::optional<ContentRow> next_content_hit(db::Stmt& stmt, std::uint64_t base_depth);

// The hits of the rows in statement order (best bm25 first): each scores its
// rank divided by the smallest rank that is a number when that is below 0,
// else 0.5; a later row with the same id replaces the earlier one.
ContentMap content_map_from_rows(std::vector<ContentRow> rows);

// text with every line feed and carriage return replaced by a space.
std::string flatten_snippet(std::string_view text);

}  // namespace nalvo
