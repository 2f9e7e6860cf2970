#include "search/name_match.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string.h>  // memmem

#include "search/edit_distance.h"
#include "text/join.h"

namespace nalvo {

namespace {

// Byte sets as the name index keeps them for every name (name_byte_bit): a
// word whose set is not inside a name's set cannot occur in the name in order.
inline std::uint32_t byte_bit(char c) { return name_byte_bit(c); }

struct Word {
    const char* p;
    std::size_t len;
    std::size_t k;        // edits the fuzzy rule allows
    std::uint32_t bytes;  // byte_bit of every byte
};

std::vector<Word> prepare_words(const std::vector<std::string>& words) {
    std::vector<Word> out;
    out.reserve(words.size());
    for (const auto& w : words) {
        const std::uint32_t bytes = name_byte_mask(w);
        out.push_back(Word{w.data(), w.size(), w.size() < 8 ? 1u : 2u, bytes});
    }
    return out;
}

std::string join_words(const std::vector<std::string>& words) { return text::join(words, " "); }

// s starts with the word. The first bytes differ in nearly every call, and
// the words are short, so a plain loop beats a call to memcmp.
inline bool has_prefix(std::string_view s, const Word& w) {
    if (s.size() < w.len) return false;
    for (std::size_t i = 0; i < w.len; ++i)
        if (s[i] != w.p[i]) return false;
    return true;
}

// The fuzzy rule for one token: 0.6 when the word lies at most k edits from
// the token, else 0.5 when the token is longer than the word and its first L
// bytes lie at most k edits from it, else 0. The decisions are those of
// bounded_edit_distance(...) <= k, worked out in one pass: the table of word
// against token holds the one of word against the token's first L bytes in its
// first L + 1 columns, and only cells within k of the diagonal can be k or
// less, so each row keeps 2k + 1 cells, saturated at k + 1.
inline double fuzzy_token_score(std::string_view word, std::string_view tok, std::size_t k) {
    const std::size_t L = word.size(), n = tok.size();
    if (k > 2) {
        if (bounded_edit_distance(word, tok, k) <= k) return 0.6;
        if (n > L && bounded_edit_distance(word, tok.substr(0, L), k) <= k) return 0.5;
        return 0.0;
    }
    const int K = static_cast<int>(k), inf = K + 1, width = 2 * K + 1;
    const int cols = static_cast<int>(n), rows = static_cast<int>(L);
    // A band cell d of row i is column j = i + d - K.
    int band[3][5];
    int* two_back = band[0];
    int* prev = band[1];
    int* cur = band[2];
    for (int d = 0; d < width; ++d) {
        const int j = d - K;
        prev[d] = (j < 0 || j > cols) ? inf : std::min(j, inf);
        two_back[d] = inf;
    }
    for (int i = 1; i <= rows; ++i) {
        int row_min = inf;
        const char ai = word[static_cast<std::size_t>(i - 1)];
        for (int d = 0; d < width; ++d) {
            const int j = i + d - K;
            int v;
            if (j < 0 || j > cols) {
                v = inf;
            } else if (j == 0) {
                v = std::min(i, inf);
            } else {
                v = prev[d] + (ai != tok[static_cast<std::size_t>(j - 1)] ? 1 : 0);
                if (d + 1 < width) v = std::min(v, prev[d + 1] + 1);
                if (d > 0) v = std::min(v, cur[d - 1] + 1);
                if (i >= 2 && j >= 2 && ai == tok[static_cast<std::size_t>(j - 2)] &&
                    word[static_cast<std::size_t>(i - 2)] == tok[static_cast<std::size_t>(j - 1)])
                    v = std::min(v, two_back[d] + 1);
                v = std::min(v, inf);
            }
            cur[d] = v;
            row_min = std::min(row_min, v);
        }
        if (row_min > K) return 0.0;
        int* t = two_back;
        two_back = prev;
        prev = cur;
        cur = t;
    }
    // Row L: column n (the whole token) and column L (its first L bytes).
    const int whole_d = cols - rows + K;
    if (whole_d >= 0 && whole_d < width && prev[whole_d] <= K) return 0.6;
    if (cols > rows && prev[K] <= K) return 0.5;
    return 0.0;
}

// The score of one word against one entry, or false when no rule holds.
//
// The rules are tried in their order, but the work is arranged around the
// word's first byte: every rule up to the subsequence rule needs that byte in
// the name (a token that lies inside the lower-case name, as every token of an
// ASCII name does, starts inside it), so one memchr rules most names out, and
// one pass over the tokens does the token-prefix test and notes the tokens
// that the fuzzy rule's byte test lets through.
inline bool score_word(const NameEntry& e, std::string_view name, std::uint32_t name_bytes, const Word& w,
                       double& out) {
    const std::size_t L = w.len;
    if (L == 0) {  // the search command never passes one; every name starts with it
        out = 1.0;
        return true;
    }
    const char* const n = name.data();
    const char* const end = n + name.size();
    const char w0 = w.p[0];
    // The first byte of the word in the name, when the byte set allows it.
    const char* const first =
        (name_bytes & byte_bit(w0)) ? static_cast<const char*>(std::memchr(n, w0, name.size())) : nullptr;
    if (first == n && has_prefix(name, w)) {
        out = 1.0;
        return true;
    }

    // Every token rule needs a token that starts with the word's first byte or
    // (fuzzy) holds its second byte second; when the tokens are slices of the
    // name and the name has neither byte, no token can, and the loop is skipped.
    const bool tokens_possible =
        !e.tokens_in_name() || (name_bytes & (byte_bit(w0) | (L >= 2 ? byte_bit(w.p[1]) : 0u)));
    const std::size_t tokens = tokens_possible ? e.token_count() : 0;
    const bool fuzzy = L >= 4;
    const std::size_t k = w.k;
    const char w1 = L >= 2 ? w.p[1] : 0;
    std::uint64_t fuzzy_tokens = 0;  // tokens that pass the fuzzy byte test, by index (the first 64)
    bool fuzzy_beyond = false;       // some token past the 64th passes
    for (std::size_t t = 0; t < tokens; ++t) {
        const std::string_view tok = e.token(t);
        if (tok.empty()) continue;
        if (tok[0] == w0) {
            const bool inside = tok.data() >= n && tok.data() < end;
            if ((first || !inside) && has_prefix(tok, w)) {
                out = 0.9;
                return true;
            }
        }
        if (fuzzy && tok.size() + k >= L && (tok[0] == w0 || (tok.size() > 1 && tok[1] == w1))) {
            if (t < 64) fuzzy_tokens |= std::uint64_t{1} << t;
            else fuzzy_beyond = true;
        }
    }

    // The greedy in-order walk of the subsequence rule: each byte of the word
    // is taken at its first occurrence after the byte taken before it. A name
    // that contains the word also lets the walk take all of its bytes, so a
    // walk that falls short rules out the containment rule as well.
    const char* last = (w.bytes & ~name_bytes) ? nullptr : first;
    for (std::size_t m = 1; m < L && last; ++m)
        last = static_cast<const char*>(std::memchr(last + 1, w.p[m], static_cast<std::size_t>(end - last - 1)));
    if (last) {
        // Every occurrence starts at or after the first byte the walk took.
        const auto span = static_cast<std::size_t>(last - first) + 1;
        if (span == L || memmem(first, static_cast<std::size_t>(end - first), w.p, L) != nullptr) {
            out = 0.7;
            return true;
        }
        if (L <= 2) return false;
        if (span <= 3 * L + 2) {
            double s = static_cast<double>(L) * 0.25 / static_cast<double>(span) + 0.3;
            if (first == n) s += 0.05;
            out = s;
            return true;
        }
    }
    if (!fuzzy) return false;

    const std::string_view word(w.p, L);
    while (fuzzy_tokens) {
        const auto t = static_cast<std::size_t>(std::countr_zero(fuzzy_tokens));
        fuzzy_tokens &= fuzzy_tokens - 1;
        if (const double s = fuzzy_token_score(word, e.token(t), k); s > 0.0) {
            out = s;
            return true;
        }
    }
    if (fuzzy_beyond) {
        for (std::size_t t = 64; t < tokens; ++t) {
            const std::string_view tok = e.token(t);
            if (tok.empty() || tok.size() + k < L) continue;
            if (tok[0] != w0 && (tok.size() == 1 || tok[1] != w1)) continue;
            if (const double s = fuzzy_token_score(word, tok, k); s > 0.0) {
                out = s;
                return true;
            }
        }
    }
    return false;
}

// Words are tried most selective first (the longest), so that an entry is
// dropped at the first word that fails; the scores are summed in word order.
inline bool score_entry(const NameEntry& e, const std::vector<Word>& words, const std::vector<std::size_t>& order,
                        std::string_view whole, double* scores, double& out) {
    const std::string_view name = e.name_lower();
    const std::uint32_t name_bytes = e.name_bytes();
    for (const std::size_t i : order)
        if (!score_word(e, name, name_bytes, words[i], scores[i])) return false;
    double sum = 0.0;
    for (std::size_t i = 0; i < words.size(); ++i) sum += scores[i];
    double score = sum / static_cast<double>(words.size());
    if (whole == e.stem_lower() || whole == name) score += 0.5;
    out = score;
    return true;
}

struct Prepared {
    std::vector<Word> words;
    std::vector<std::size_t> order;
    std::string whole;
};

Prepared prepare(const std::vector<std::string>& words) {
    Prepared p;
    p.words = prepare_words(words);
    p.whole = join_words(words);
    p.order.resize(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) p.order[i] = i;
    std::stable_sort(p.order.begin(), p.order.end(),
                     [&](std::size_t a, std::size_t b) { return words[a].size() > words[b].size(); });
    return p;
}

// Entries per chunk: small enough that every thread gets several chunks (the
// cost per entry varies), large enough that a chunk outweighs taking it.
std::size_t chunk_size(std::size_t entries, unsigned threads) {
    const std::size_t per = (entries + threads * 8 - 1) / (threads * 8);
    return per < 256 ? 256 : per;
}

struct ChunkOut {
    std::vector<CandidateMap::PosScore> hits;
    // Matches at a position that id_to_pos does not give for the entry's id (a
    // repeated id): raised at that id's position afterwards.
    std::vector<CandidateMap::PosScore> strays;
};

// Fills out with the matches among entries [begin, end). The lists grow in
// locals and are stored once at the end, so that threads working on
// neighbouring chunks never write the same cache line.
void scan(const NameIndex& index, std::size_t begin, std::size_t end, const Prepared& q, ChunkOut& out) {
    const NameEntry* entries = index.entries.data();
    std::vector<double> scores(q.words.size());
    // Per-thread buffers that keep their memory from query to query: a short
    // prefix matches most entries, and fresh buffers of that size would be
    // mapped, faulted in and unmapped again on every keystroke.
    thread_local std::vector<CandidateMap::PosScore> hits, strays;
    hits.clear();
    strays.clear();
    for (std::size_t p = begin; p < end; ++p) {
        double score;
        if (!score_entry(entries[p], q.words, q.order, q.whole, scores.data(), score)) continue;
        const auto at = index.id_to_pos.find(entries[p].id);
        if (at && *at == p) hits.push_back({static_cast<std::uint32_t>(p), score});
        else if (at) strays.push_back({static_cast<std::uint32_t>(*at), score});
    }
    out.hits.assign(hits.begin(), hits.end());
    out.strays.assign(strays.begin(), strays.end());
}

}  // namespace

std::optional<double> entry_name_score(const NameEntry& entry, const std::vector<std::string>& words,
                                       std::string_view whole_query) {
    if (words.empty()) return std::nullopt;
    Prepared q = prepare(words);
    q.whole = std::string(whole_query);
    std::vector<double> scores(words.size());
    double s;
    if (!score_entry(entry, q.words, q.order, q.whole, scores.data(), s)) return std::nullopt;
    return s;
}

void match_names(const NameIndex& index, const std::vector<std::string>& words, CandidateMap& map,
                 const SearchStop& stop) {
    match_names(index, words, map, default_scan_pool(), stop);
}

void match_names(const NameIndex& index, const std::vector<std::string>& words, CandidateMap& map,
                 ScanPool& pool, const SearchStop& stop) {
    if (words.empty() || index.entries.empty()) return;
    const Prepared q = prepare(words);

    const std::size_t n = index.entries.size();
    const std::size_t size = chunk_size(n, pool.threads());
    const std::size_t chunks = (n + size - 1) / size;
    std::vector<ChunkOut> outs(chunks);
    pool.run(chunks, [&](std::size_t c) {
        if (!stop.requested()) scan(index, c * size, std::min(n, (c + 1) * size), q, outs[c]);
    });

    // Chunks cover ascending ranges, so their hits joined in chunk order are
    // sorted by position.
    std::size_t total = 0, strays = 0;
    for (const auto& o : outs) {
        total += o.hits.size();
        strays += o.strays.size();
    }
    std::vector<CandidateMap::PosScore> hits;
    if (chunks == 1) {
        hits = std::move(outs[0].hits);
    } else {
        hits.reserve(total);
        for (const auto& o : outs) hits.insert(hits.end(), o.hits.begin(), o.hits.end());
    }
    map.raise_name_scores(std::move(hits));
    if (strays) {
        std::vector<CandidateMap::PosScore> all;
        all.reserve(strays);
        for (const auto& o : outs) all.insert(all.end(), o.strays.begin(), o.strays.end());
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
        map.raise_name_scores(std::move(all));
    }
}

}  // namespace nalvo
