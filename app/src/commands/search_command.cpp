#include "commands/search_command.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "state/json_text.h"
#include "state/shared.h"
#include "state/unix_time.h"
#include "platform/known_folders.h"
#include "base/page_memory.h"
#include "search/candidate_map.h"
#include "search/content_query.h"
#include "search/edit_distance.h"
#include "search/index_terms.h"
#include "search/name_match.h"
#include "search/query_words.h"
#include "search/ranking.h"
#include "search/read_snapshot.h"
#include "search/scan_pool.h"
#include "text/path.h"
#include "text/unicode.h"
#include "text/join.h"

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

std::string join_words(const std::vector<std::string>& words) { return text::join(words, " "); }

// a comes before b in the result order: a higher score, or the same score and
// produced earlier (the stable sort's tie rule).
template <typename T>
bool ranks_before(double a_score, T a_seq, double b_score, T b_seq) {
    if (total_order_less(b_score, a_score)) return true;
    if (total_order_less(a_score, b_score)) return false;
    return a_seq < b_seq;
}

// The first `limit` results of the result order over every candidate: exactly
// what scoring each candidate with next_scored_result, in the map's order,
// sorting stably and cutting would keep, but without building a result for
// each of what may be a million candidates. A candidate is scored only when the
// largest score it could reach beats the worst one kept, and a result is built
// only for what is kept. Candidates that carry only a name score (nearly all,
// for a short prefix) are scored in chunks on the scan pool, each chunk keeping
// its own best; the others one by one; the best of all those are the best.
std::vector<RankedResult> best_results(CandidateMap& map, const NameIndex& index, double now, std::size_t limit,
                                       const SearchStop& stop) {
    struct Kept {
        double score;
        std::uint64_t seq;  // the candidate's place in the map's order
        std::int64_t id;
        double name_score;
        std::size_t rich;  // index into d.rich, or kPlain
    };
    constexpr std::size_t kPlain = static_cast<std::size_t>(-1);
    const auto better = [](const Kept& a, const Kept& b) { return ranks_before(a.score, a.seq, b.score, b.seq); };
    // Offers one scored candidate to a heap of at most `limit`, its top the
    // worst kept. A candidate that would rank after the worst kept even with
    // its score bound as score cannot enter; this holds in any processing
    // order, which the chunks need.
    const auto offer = [&](std::vector<Kept>& kept, const SearchHit& hit, std::uint64_t seq, std::int64_t id,
                           std::size_t rich, double mtime, std::int64_t opens, double last_opened,
                           std::uint64_t depth) {
        const bool full = kept.size() == limit;
        if (full && ranks_before(kept.front().score, kept.front().seq,
                                 final_score_bound(hit.name_score, hit.content_score, opens, last_opened), seq))
            return;
        const double score = final_score(hit.name_score, hit.content_score, mtime, opens, last_opened, depth, now);
        if (full) {
            if (!ranks_before(score, seq, kept.front().score, kept.front().seq)) return;
            std::pop_heap(kept.begin(), kept.end(), better);
            kept.pop_back();
        }
        kept.push_back(Kept{score, seq, id, hit.name_score, rich});
        std::push_heap(kept.begin(), kept.end(), better);
    };
    if (limit == 0) {
        map.take();
        return {};
    }

    CandidateMap::Drained d = map.take();
    const std::size_t n = d.by_pos.size();

    // The plain candidates, in chunks; a rich slot is left to the loop below.
    const std::size_t chunk = std::max<std::size_t>(64, n / (default_scan_pool().threads() * 4 + 1));
    const std::size_t chunks = (n + chunk - 1) / chunk;
    std::vector<std::vector<Kept>> per_chunk(chunks);
    default_scan_pool().run(chunks, [&](std::size_t c) {
        if (stop.requested()) return;
        const std::size_t begin = c * chunk, end = std::min(n, begin + chunk);
        auto rich = std::lower_bound(d.rich_slots.begin(), d.rich_slots.end(), begin);
        std::vector<Kept>& kept = per_chunk[c];
        kept.reserve(limit);
        SearchHit hit;
        for (std::size_t i = begin; i < end; ++i) {
            if (rich != d.rich_slots.end() && *rich == i) {
                ++rich;
                continue;
            }
            const NameEntry& e = index.entries[d.by_pos[i].pos];
            hit.name_score = d.by_pos[i].score;
            offer(kept, hit, i, e.id, kPlain, e.mtime, e.opens, e.last_opened, e.depth());
        }
    });
    std::vector<Kept> kept;
    for (auto& part : per_chunk) kept.insert(kept.end(), part.begin(), part.end());
    std::sort(kept.begin(), kept.end(), better);
    if (kept.size() > limit) kept.resize(limit);
    std::make_heap(kept.begin(), kept.end(), better);

    // The candidates with more than a name score: at their slot's place in the
    // map's order, or after every slot for ids outside the name index.
    for (std::size_t r = 0; r < d.rich.size(); ++r) {
        const auto& [id, hit] = d.rich[r];
        const std::uint64_t seq = r < d.rich_slots.size() ? d.rich_slots[r] : n + (r - d.rich_slots.size());
        if (const NameEntry* e = index.find(id)) {
            offer(kept, hit, seq, id, r, e->mtime, e->opens, e->last_opened, e->depth());
        } else if (hit.row) {
            offer(kept, hit, seq, id, r, hit.row->mtime, hit.row->opens, hit.row->last_opened, hit.row->depth);
        }  // else: no file data, no result
    }

    std::sort(kept.begin(), kept.end(), better);
    std::vector<RankedResult> out;
    out.reserve(kept.size());
    for (const Kept& k : kept) {
        SearchHit hit;
        if (k.rich == kPlain) hit.name_score = k.name_score;
        else hit = std::move(d.rich[k.rich].second);
        if (auto r = next_scored_result(k.id, std::move(hit), index, now)) out.push_back(std::move(*r));
    }
    return out;
}

// The `limit` files (not folders) of the index that the recent order puts
// first: what a stable sort of all of them would keep. The entries are split
// into chunks scanned at once on the scan pool; each chunk keeps its own best,
// and the best of those are the best of all.
std::vector<RankedResult> recent_results(const NameIndex& index, std::size_t limit) {
    struct Kept {
        double key;
        std::size_t pos;
    };
    const auto better = [](const Kept& a, const Kept& b) { return ranks_before(a.key, a.pos, b.key, b.pos); };
    const auto scan = [&](std::size_t begin, std::size_t end, std::vector<Kept>& kept) {
        kept.reserve(limit + 1);
        for (std::size_t pos = begin; pos < end; ++pos) {
            const NameEntry& e = index.entries[pos];
            if (e.is_dir()) continue;
            const double key = recent_key(e);
            if (kept.size() == limit) {
                if (!ranks_before(key, pos, kept.front().key, kept.front().pos)) continue;
                std::pop_heap(kept.begin(), kept.end(), better);
                kept.pop_back();
            }
            kept.push_back(Kept{key, pos});
            std::push_heap(kept.begin(), kept.end(), better);
        }
    };
    std::vector<Kept> all;
    if (limit > 0) {
        constexpr std::size_t kChunk = 1 << 16;
        const std::size_t n = index.entries.size();
        const std::size_t chunks = (n + kChunk - 1) / kChunk;
        std::vector<std::vector<Kept>> per_chunk(chunks);
        default_scan_pool().run(chunks, [&](std::size_t c) {
            scan(c * kChunk, std::min(n, (c + 1) * kChunk), per_chunk[c]);
        });
        for (auto& part : per_chunk) all.insert(all.end(), part.begin(), part.end());
    }
    std::sort(all.begin(), all.end(), better);
    if (all.size() > limit) all.resize(limit);
    std::vector<RankedResult> out;
    out.reserve(all.size());
    for (const Kept& k : all) {
        const NameEntry& e = index.entries[k.pos];
        RankedResult r;
        r.id = e.id;
        r.path = std::string(e.path());
        r.name = std::string(e.name());
        r.mtime = e.mtime;
        r.is_dir = false;
        r.score = 0.0;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> all_words(std::string_view query,
                                   std::optional<std::string> (*next)(std::string_view, std::size_t&)) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (auto w = next(query, pos)) words.push_back(std::move(*w));
    return words;
}

// Byte offset in path at which component c starts. Components are views into
// the path, except the root separator, which stands right after the prefix.
std::size_t offset_of(std::string_view path, const std::vector<std::string_view>& parts, std::size_t c) {
    const char* p = parts[c].data();
    if (p >= path.data() && p < path.data() + path.size()) return static_cast<std::size_t>(p - path.data());
    return c > 0 ? offset_of(path, parts, c - 1) + parts[c - 1].size() : 0;
}

// The best results of a non-empty query and its correction. fast: the content
// query of ContentSearch, with snippets built only for the results kept, on
// the same read snapshot; nothing when those snippets cannot be read as the
// joined statement reads them, and the caller then asks again with fast false,
// which runs that statement itself. Once stop is requested, what comes back
// is incomplete (the caller drops it).
std::optional<std::vector<RankedResult>> query_results(const NameIndex& index, const std::string& query,
                                                       std::optional<std::string>& correction, bool fast,
                                                       const SearchStop& stop) {
    const auto name_words = all_words(query, next_query_word);
    const auto content_words = all_words(query, next_alnum_word);
    // A query without content words (one letter, punctuation) reads nothing
    // from the database, so it begins no read snapshot either.
    std::optional<ContentSearch> content_search;
    if (fast && !content_words.empty()) content_search.emplace(index, default_read_parts(), stop);
    const auto content_hits = [&](const std::vector<std::string>& words) {
        return content_search ? content_search->hits(words) : search_content_plain(index, words);
    };
    // Name matching and the content query are independent until the merge:
    // the content query runs on a thread of its own meanwhile (the database
    // connections are used by that thread alone until it is joined), or after
    // the names when no thread can be started.
    CandidateMap candidates(index);
    ContentMap content;
    {
        std::optional<std::thread> content_thread;
        try {
            content_thread.emplace([&] { content = content_hits(content_words); });
        } catch (const std::system_error&) {
        }
        match_names(index, name_words, candidates, stop);
        if (content_thread) content_thread->join();
        else content = content_hits(content_words);
    }
    if (stop.requested()) return std::vector<RankedResult>();
    if (content.empty() && candidates.size() <= kCorrectionMaxNames && !content_words.empty()) {
        CorrectedWords corrected = correct_words(index, content_words, stop);
        if (corrected.changed && !stop.requested()) {
            correction = join_words(corrected.words);
            match_names(index, corrected.words, candidates, stop);
            content = content_hits(corrected.words);
        }
        if (stop.requested()) return std::vector<RankedResult>();
    }
    const bool deferred = content_search && content_search->snippets_deferred();
    std::unordered_set<std::int64_t> content_ids;
    if (deferred)
        for (const auto& [id, hit] : content) content_ids.insert(id);
    for (auto& [id, hit] : content) candidates.merge_content(id, std::move(hit));
    std::vector<RankedResult> results = best_results(candidates, index, unix_now(), kResultLimit, stop);
    if (stop.requested()) return results;
    if (deferred) {
        std::vector<std::int64_t> shown;
        for (const RankedResult& r : results)
            if (content_ids.count(r.id)) shown.push_back(r.id);
        auto snippets = content_search->snippets(std::move(shown));
        if (!snippets) return std::nullopt;
        for (RankedResult& r : results)
            if (const auto it = snippets->find(r.id); it != snippets->end()) r.snippet = std::move(it->second);
    }
    return results;
}

}  // namespace

std::string folder_text_in(std::string_view path, const std::optional<std::string>& profile) {
    const std::string_view parent = text::path_parent(path);
    if (!profile) return std::string(parent);
    const auto parent_parts = text::path_components(parent);
    const auto profile_parts = text::path_components(*profile);
    if (profile_parts.size() > parent_parts.size()) return std::string(parent);
    for (std::size_t i = 0; i < profile_parts.size(); ++i)
        if (parent_parts[i] != profile_parts[i]) return std::string(parent);
    if (parent_parts.size() == profile_parts.size()) return std::string(kHomeFolderText);
    return std::string(parent.substr(offset_of(parent, parent_parts, profile_parts.size())));
}

std::string folder_text(std::string_view path) {
    return folder_text_in(path, platform::known_folder(platform::KnownFolder::Profile));
}

std::string lower_extension(std::string_view name, bool is_dir) {
    if (is_dir) return {};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return text::to_lower(name.substr(dot + 1));
}

std::string search_reply_to_json(const SearchReply& reply) {
    std::string out;
    out.reserve(64 + reply.results.size() * 256);
    out += "{\"results\":[";
    for (std::size_t i = 0; i < reply.results.size(); ++i) {
        const ResultRow& r = reply.results[i];
        if (i) out += ',';
        out += "{\"id\":";
        out += std::to_string(r.id);
        out += ",\"name\":";
        append_json_string(out, r.name);
        out += ",\"path\":";
        append_json_string(out, r.path);
        out += ",\"folder\":";
        append_json_string(out, r.folder);
        out += ",\"ext\":";
        append_json_string(out, r.ext);
        out += ",\"is_dir\":";
        out += r.is_dir ? "true" : "false";
        out += ",\"mtime\":";
        append_json_double(out, r.mtime);
        out += ",\"snippet\":";
        append_json_string_or_null(out, r.snippet);
        out += '}';
    }
    out += "],\"correction\":";
    append_json_string_or_null(out, reply.correction);
    out += ",\"elapsed_ms\":";
    append_json_double(out, reply.elapsed_ms);
    out += '}';
    return out;
}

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

SearchReply search_index(const NameIndex& index, std::string_view q, const SearchStop& stop) {
    SearchReply reply;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed_ms = [&] {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return (seconds > 0.0 ? seconds : 0.0) * 1000.0;
    };
    const auto overtaken = [&] {
        SearchReply stopped;
        stopped.elapsed_ms = elapsed_ms();
        return stopped;
    };
    if (stop.requested()) return overtaken();

    const std::string query = text::to_lower(text::trim(q));
    std::vector<RankedResult> results;
    if (query.empty()) {
        results = recent_results(index, kRecentLimit);
    } else {
        auto fast = query_results(index, query, reply.correction, true, stop);
        if (!fast && !stop.requested()) {
            reply.correction.reset();
            fast = query_results(index, query, reply.correction, false, stop);
        }
        if (stop.requested()) return overtaken();
        results = std::move(*fast);
    }

    reply.elapsed_ms = elapsed_ms();

    reply.results.reserve(results.size());
    for (RankedResult& r : results) {
        ResultRow row;
        row.id = r.id;
        row.folder = folder_text(r.path);
        row.ext = lower_extension(r.name, r.is_dir);
        row.name = std::move(r.name);
        row.path = std::move(r.path);
        row.is_dir = r.is_dir;
        row.mtime = r.mtime;
        row.snippet = std::move(r.snippet);
        reply.results.push_back(std::move(row));
    }
    return reply;
}

void release_search_memory(const AppHandle& app) {
    {
        auto index = app.shared().name_index.lock();
        if (*index) release_read_memory((*index)->conn.get());
    }
    give_back_free_heap();
}

std::uint64_t next_search_call(const AppHandle& app) {
    return app.shared().latest_search.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string search_command(const AppHandle& app, std::string_view q, std::optional<std::uint64_t> call) {
    Shared& shared = app.shared();
    const SearchStop stop = call ? SearchStop(shared.latest_search, *call) : SearchStop();
    SearchReply reply;  // no index open: no results, no correction, 0 ms
    {
        auto index = shared.name_index.lock();
        if (*index) reply = search_index(**index, q, stop);
    }
    return search_reply_to_json(reply);
}

}  // namespace nalvo
