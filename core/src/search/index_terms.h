// The terms of the full-text index in a range, read from the index's own
// storage, for the typo correction's vocabulary lookup.
//
// The `vocab` table gives each term with the number of rows that hold it, and
// works that number out by reading the term's whole list of rows and
// positions, so a range of terms costs every hit of every term in it: the
// terms that begin with "d" in a few thousand real documents hold half a
// million hits, 17 ms. The correction needs the count of only the few terms
// that lie close enough to the word, so it takes the terms of the range from
// here and asks `vocab` for the counts of those few.
//
// FTS5 keeps its index in the table `fts_data`: a structure record (row 10)
// lists the segments, each a run of leaf pages (row segid << 37 | page). A leaf
// page starts with two 16-bit big-endian offsets, the second that of its page
// index, which ends the page: varints giving the offsets of the terms that
// start on the page, the first from the page's start, the others from the term
// before. The first term on a page is stored whole (varint length, bytes), each
// later one as the length it shares with the term before, the length of the
// rest, and the rest. `fts_idx` gives, per segment, the key of each page on
// which a term starts. Terms of the main index begin with the byte '0'.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo {

// The distinct terms of the `fts` table's main index that lie in [low, high)
// (compared as bytes) and that keep accepts (called once per term and segment
// that holds it, so it should be cheap), ascending. A term listed may be held
// by no row any more
// (a deleted row is only marked deleted in a newer segment until segments are
// merged), so callers ask `vocab` for its count, which then gives no row.
// Nothing when the storage is not as described above (another FTS5 format, a
// missing table, a page that does not parse), and callers then read the range
// from `vocab` itself. Runs on the caller's thread, on conn alone; conn is used
// by no other thread meanwhile.
std::optional<std::vector<std::string>> index_terms(sqlite3* conn, std::string_view low, std::string_view high,
                                                    const std::function<bool(std::string_view term)>& keep);

}  // namespace nalvo
