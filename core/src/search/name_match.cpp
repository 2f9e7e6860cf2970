#include "search/name_match.h"

#include <algorithm>
#include <cstring>
#include <string.h>  // memmem

#include "search/edit_distance.h"

namespace nalvo {

namespace {

struct Word {
    const char* p;
    std::size_t len;
    std::size_t k;  // edits the fuzzy rule allows
};

std::vector<Word> prepare_words(const std::vector<std::string>& words) {
    std::vector<Word> out;
    out.reserve(words.size());
    for (const auto& w : words) out.push_back(Word{w.data(), w.size(), w.size() < 8 ? 1u : 2u});
    return out;
}

std::string join_words(const std::vector<std::string>& words) {
    std::string q;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) q += ' ';
        q += words[i];
    }
    return q;
}

inline bool has_prefix(std::string_view s, const Word& w) {
    return s.size() >= w.len && std::memcmp(s.data(), w.p, w.len) == 0;
}

// The score of one word against one entry, or false when no rule holds.
inline bool score_word(const NameEntry& e, std::string_view name, const Word& w, double& out) {
    const std::size_t L = w.len;
    if (has_prefix(name, w)) {
        out = 1.0;
        return true;
    }
    const std::size_t tokens = e.token_count();
    for (std::size_t t = 0; t < tokens; ++t) {
        if (has_prefix(e.token(t), w)) {
            out = 0.9;
            return true;
        }
    }

    // The greedy in-order walk of the subsequence rule. A name that contains
    // the word also lets the walk take all of its bytes, so a walk that falls
    // short rules out the containment rule as well.
    const char* n = name.data();
    const std::size_t len = name.size();
    std::size_t m = 0, first = 0, last = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (n[i] == w.p[m]) {
            if (m == 0) first = i;
            if (++m == L) {
                last = i;
                break;
            }
        }
    }
    const bool walked = m == L;
    if (walked) {
        // Every occurrence starts at or after the first byte the walk took.
        const std::size_t span = last - first + 1;
        if (span == L || memmem(n + first, len - first, w.p, L) != nullptr) {
            out = 0.7;
            return true;
        }
    }
    if (L <= 2) return false;
    if (walked) {
        const std::size_t span = last - first + 1;
        if (span <= 3 * L + 2) {
            double s = static_cast<double>(L) * 0.25 / static_cast<double>(span) + 0.3;
            if (first == 0) s += 0.05;
            out = s;
            return true;
        }
    }
    if (L == 3) return false;

    const std::size_t k = w.k;
    const std::string_view word(w.p, L);
    for (std::size_t t = 0; t < tokens; ++t) {
        const std::string_view tok = e.token(t);
        if (tok.size() + k < L) continue;
        if (tok[0] != w.p[0] && (tok.size() == 1 || tok[1] != w.p[1])) continue;
        if (bounded_edit_distance(word, tok, k) <= k) {
            out = 0.6;
            return true;
        }
        if (tok.size() > L && bounded_edit_distance(word, tok.substr(0, L), k) <= k) {
            out = 0.5;
            return true;
        }
    }
    return false;
}

inline bool score_entry(const NameEntry& e, const std::vector<Word>& words, std::string_view whole, double& out) {
    const std::string_view name = e.name_lower();
    double sum = 0.0;
    for (const Word& w : words) {
        double s;
        if (!score_word(e, name, w, s)) return false;
        sum += s;
    }
    double score = sum / static_cast<double>(words.size());
    if (whole == e.stem_lower() || whole == name) score += 0.5;
    out = score;
    return true;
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

void scan(const NameIndex& index, std::size_t begin, std::size_t end, const std::vector<Word>& words,
          std::string_view whole, ChunkOut& out) {
    const NameEntry* entries = index.entries.data();
    for (std::size_t p = begin; p < end; ++p) {
        double score;
        if (!score_entry(entries[p], words, whole, score)) continue;
        const auto at = index.id_to_pos.find(entries[p].id);
        if (at && *at == p) out.hits.push_back({static_cast<std::uint32_t>(p), score});
        else if (at) out.strays.push_back({static_cast<std::uint32_t>(*at), score});
    }
}

}  // namespace

std::optional<double> entry_name_score(const NameEntry& entry, const std::vector<std::string>& words,
                                       std::string_view whole_query) {
    if (words.empty()) return std::nullopt;
    double s;
    if (!score_entry(entry, prepare_words(words), whole_query, s)) return std::nullopt;
    return s;
}

void match_names(const NameIndex& index, const std::vector<std::string>& words, CandidateMap& map) {
    match_names(index, words, map, default_scan_pool());
}

void match_names(const NameIndex& index, const std::vector<std::string>& words, CandidateMap& map,
                 ScanPool& pool) {
    if (words.empty() || index.entries.empty()) return;
    const std::vector<Word> prepared = prepare_words(words);
    const std::string whole = join_words(words);

    const std::size_t n = index.entries.size();
    const std::size_t size = chunk_size(n, pool.threads());
    const std::size_t chunks = (n + size - 1) / size;
    std::vector<ChunkOut> outs(chunks);
    pool.run(chunks, [&](std::size_t c) {
        scan(index, c * size, std::min(n, (c + 1) * size), prepared, whole, outs[c]);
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
