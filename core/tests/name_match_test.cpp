#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "search/candidate_map.h"
#include "search/name_match.h"
#include "search_fixtures.h"
#include "text/unicode.h"

using namespace nalvo;
using nalvo::testing::EntryRow;
using nalvo::testing::fill_index;
using nalvo::testing::fill_index_with_names;

namespace {

using Words = std::vector<std::string>;

std::string joined(const Words& words) {
    std::string q;
    for (std::size_t i = 0; i < words.size(); ++i) q += (i ? " " : "") + words[i];
    return q;
}

// The name score of a single entry named name for words.
std::optional<double> score_of(const std::string& name, const Words& words) {
    NameIndex index;
    fill_index_with_names(index, {name});
    return entry_name_score(index.entries[0], words, joined(words));
}

std::map<std::int64_t, double> name_scores(CandidateMap map) {
    std::map<std::int64_t, double> out;
    map.drain([&](std::int64_t id, SearchHit&& hit) {
        EXPECT_TRUE(out.emplace(id, hit.name_score).second) << "id drained twice: " << id;
    });
    return out;
}

// The rules written out plainly, as an independent check of the scan.
std::size_t reference_osa(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::optional<double> reference_word(const NameEntry& e, const std::string& w) {
    const std::string name(e.name_lower());
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < e.token_count(); ++i) tokens.emplace_back(e.token(i));
    const std::size_t L = w.size();
    if (name.rfind(w, 0) == 0) return 1.0;
    for (const auto& t : tokens)
        if (t.rfind(w, 0) == 0) return 0.9;
    if (name.find(w) != std::string::npos) return 0.7;
    if (L <= 2) return std::nullopt;
    std::size_t m = 0, s = 0, last = 0;
    for (std::size_t i = 0; i < name.size() && m < L; ++i)
        if (name[i] == w[m]) {
            if (m == 0) s = i;
            last = i;
            ++m;
        }
    if (m == L && last - s + 1 <= 3 * L + 2) {
        double score = static_cast<double>(L) * 0.25 / static_cast<double>(last - s + 1) + 0.3;
        if (s == 0) score += 0.05;
        return score;
    }
    if (L == 3) return std::nullopt;
    const std::size_t k = L < 8 ? 1 : 2;
    for (const auto& t : tokens) {
        if (t.size() + k < L) continue;
        if (t[0] != w[0] && (t.size() == 1 || t[1] != w[1])) continue;
        if (reference_osa(w, t) <= k) return 0.6;
        if (t.size() > L && reference_osa(w, t.substr(0, L)) <= k) return 0.5;
    }
    return std::nullopt;
}

std::map<std::int64_t, double> reference_match(const NameIndex& index, const Words& words) {
    std::map<std::int64_t, double> out;
    const std::string whole = joined(words);
    for (const auto& e : index.entries) {
        double sum = 0.0;
        bool all = true;
        for (const auto& w : words) {
            const auto s = reference_word(e, w);
            if (!s) {
                all = false;
                break;
            }
            sum += *s;
        }
        if (!all) continue;
        double score = sum / static_cast<double>(words.size());
        if (whole == e.stem_lower() || whole == e.name_lower()) score += 0.5;
        auto [it, fresh] = out.emplace(e.id, 0.0);
        if (score > it->second) it->second = score;
    }
    return out;
}

}  // namespace

TEST(NameMatch, RuleLadder) {
    struct Case {
        std::string name;
        Words words;
        std::optional<double> want;
    };
    const std::vector<Case> cases = {
        // Name prefix, with the whole-query bonus for the name and for the stem.
        {"budget.xlsx", {"budget"}, 1.5},
        {"budget.xlsx", {"budget.xlsx"}, 1.5},
        {"budget.xlsx", {"budg"}, 1.0},
        // Token prefix and containment.
        {"AnnualReport2024.pdf", {"report"}, 0.9},
        {"AnnualReport2024.pdf", {"2024"}, 0.9},
        {"AnnualReport2024.pdf", {"ualrep"}, 0.7},
        {"AnnualReport2024.pdf", {"annual", "report"}, (1.0 + 0.9) / 2.0},
        {"annual report.pdf", {"annual", "report"}, (1.0 + 0.9) / 2.0 + 0.5},
        // One or two bytes go no further than containment.
        {"report.txt", {"r"}, 1.0},
        {"report.txt", {"x"}, 0.7},
        {"report.txt", {"ab"}, std::nullopt},
        {"report.txt", {"rr"}, std::nullopt},
        {"report.txt", {"abc"}, std::nullopt},
        // Subsequence: r at 0, p at 2, the first t after it at 5, span 6.
        {"report.txt", {"rpt"}, 3 * 0.25 / 6.0 + 0.3 + 0.05},
        {"my report.txt", {"rpt"}, 3 * 0.25 / 6.0 + 0.3},
        // The span limit for 4 bytes is 14; the greedy walk is not retried.
        {"axxxxbxxxxcxxd", {"abcd"}, 4 * 0.25 / 14.0 + 0.3 + 0.05},
        {"axxxxbxxxxcxxxd", {"abcd"}, std::nullopt},
        {"axxxxbxxxxcxxxd-a-b-c-d", {"abcd"}, std::nullopt},
        // Fuzzy: 3-byte words never get there.
        {"cat.txt", {"cta"}, std::nullopt},
        {"receive.txt", {"recieve"}, 0.6},
        {"budgets.xlsx", {"budgit"}, 0.5},
        {"budget.txt", {"ubdget"}, std::nullopt},
        {"budget.txt", {"xudget"}, 0.6},
        {"document.pdf", {"dokumant"}, 0.6},
        {"document.pdf", {"dakumen"}, std::nullopt},
        // Every word must score.
        {"budget.xlsx", {"budget", "zzzz"}, std::nullopt},
        {"budget.xlsx", {"zzzz", "budget"}, std::nullopt},
        // Bytes, not characters: é is two bytes, so "é" is a two-byte word.
        {"Café.txt", {"é"}, 0.7},
        // cafe is 2 edits from the token café (5 bytes), 1 from its first 4 bytes.
        {"Café.txt", {"cafe"}, 0.5},
    };
    for (const auto& c : cases) {
        const auto got = score_of(c.name, c.words);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name << " / " << joined(c.words);
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.want) << c.name << " / " << joined(c.words);
        }
    }
}

TEST(NameMatch, FillsAndRaisesTheCandidateMap) {
    NameIndex index;
    fill_index_with_names(index, {"report.txt", "annual report.pdf", "notes.md", "Report"});
    CandidateMap map(index);

    match_names(index, {}, map);
    EXPECT_TRUE(map.empty());

    match_names(index, {"report"}, map);
    auto scores = name_scores(map);  // a copy is drained; the map keeps its hits
    EXPECT_EQ(scores, (std::map<std::int64_t, double>{{1, 1.5}, {2, 0.9}, {4, 1.5}}));

    // A second run adds new ids and keeps the higher score per id.
    match_names(index, {"annual"}, map);
    const auto hit = map.get(2);
    ASSERT_TRUE(hit);
    EXPECT_DOUBLE_EQ(hit->name_score, 1.0);
    EXPECT_EQ(hit->content_score, 0.0);
    EXPECT_FALSE(hit->snippet);
    EXPECT_FALSE(hit->row);
    match_names(index, {"repo"}, map);
    EXPECT_DOUBLE_EQ(map.get(1)->name_score, 1.5);
    EXPECT_DOUBLE_EQ(map.get(2)->name_score, 1.0);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_FALSE(map.contains(3));
}

TEST(CandidateMap, NameScoresAndContentHitsPerId) {
    NameIndex index;
    fill_index(index, {{10, "/h/a.txt", "a.txt"}, {20, "/h/b.txt", "b.txt"}, {30, "/h/c.txt", "c.txt"}});
    CandidateMap map(index);
    map.raise_name_score(20, 0.9);
    map.raise_name_score(20, 0.7);  // lower: kept at 0.9
    map.raise_name_score(99, 0.5);  // an id that the index does not hold

    ContentHit c;
    c.score = 0.25;
    c.snippet = "a «b»";
    c.row.path = "/h/b.txt";
    map.merge_content(20, c);
    c.score = 1.0;
    c.snippet.reset();
    c.row.path = "/h/new.txt";
    map.merge_content(77, c);  // content only, not in the index
    c.score = 0.5;
    map.merge_content(30, c);  // content only, in the index
    // A later name run raises a content-only candidate.
    map.raise_name_score(30, 0.8);
    EXPECT_EQ(map.size(), 4u);

    const auto b = map.get(20);
    ASSERT_TRUE(b);
    EXPECT_DOUBLE_EQ(b->name_score, 0.9);
    EXPECT_DOUBLE_EQ(b->content_score, 0.25);
    EXPECT_EQ(b->snippet, "a «b»");
    ASSERT_TRUE(b->row);
    EXPECT_EQ(b->row->path, "/h/b.txt");

    std::map<std::int64_t, SearchHit> all;
    map.drain([&](std::int64_t id, SearchHit&& hit) { EXPECT_TRUE(all.emplace(id, std::move(hit)).second); });
    EXPECT_TRUE(map.empty());
    ASSERT_EQ(all.size(), 4u);
    EXPECT_DOUBLE_EQ(all[20].name_score, 0.9);
    EXPECT_DOUBLE_EQ(all[30].name_score, 0.8);
    EXPECT_DOUBLE_EQ(all[30].content_score, 0.5);
    EXPECT_DOUBLE_EQ(all[77].name_score, 0.0);
    EXPECT_EQ(all[77].row->path, "/h/new.txt");
    EXPECT_DOUBLE_EQ(all[99].name_score, 0.5);
    EXPECT_FALSE(all[99].row);
}

// The parallel scan against the sequential one and against the rules written
// out plainly, on a few thousand names made of document words, file names with
// typos, non-ASCII names and some repeated ids.
TEST(NameMatch, ParallelScanEqualsSequentialScan) {
    const std::vector<std::string> parts = {
        "report", "Annual", "budget", "Q3",   "receive", "document", "notes", "Résumé", "café", "xlsx",
        "final",  "draft",  "2024",   "IMG_", "rep",     "budgets",  "ΑΣ",    "straße", "v2",   "summary",
    };
    const std::vector<std::string> exts = {".pdf", ".docx", ".xlsx", ".txt", "", ".tar.gz", "."};
    std::mt19937_64 rng(7);
    std::vector<EntryRow> rows;
    for (int i = 0; i < 4000; ++i) {
        std::string name;
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int j = 0; j < n; ++j) {
            if (j) name += " _-."[rng() % 4];
            name += parts[rng() % parts.size()];
        }
        name += exts[rng() % exts.size()];
        // Every 500th entry repeats the id of the entry before it.
        const std::int64_t id = (i % 500 == 499) ? static_cast<std::int64_t>(i) : i + 1;
        rows.push_back({id, "/home/ann/Documents/" + name, name});
    }
    NameIndex index;
    fill_index(index, rows);

    std::vector<Words> queries = {
        {"r"},        {"re"},      {"rep"},           {"repo"},   {"report"},   {"annual", "rep"},
        {"q3", "report"}, {"budget.xlsx"}, {"recieve"},  {"dokumant"}, {"budgit"},  {"rpt"},
        {"zzzz"},     {"résumé"},  {"ασ"},            {"straße"}, {"2024", "final"}, {"xlsx", "budgte"},
    };
    // Typos: one to three random edits of a lower-case part, some with a
    // second word, so that every fuzzy outcome (whole token, token start,
    // neither) occurs many times.
    for (int i = 0; i < 150; ++i) {
        std::string w = text::to_lower(parts[rng() % parts.size()]) + (rng() % 3 ? "" : "s");
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits && w.size() > 1; ++e) {
            const std::size_t at = rng() % (w.size() - 1);
            switch (rng() % 4) {
                case 0: std::swap(w[at], w[at + 1]); break;
                case 1: w.erase(at, 1); break;
                case 2: w.insert(at, 1, "aeiourst"[rng() % 8]); break;
                default: w[at] = "aeiourst"[rng() % 8]; break;
            }
        }
        Words q = {w};
        if (rng() % 4 == 0) q.push_back(text::to_lower(parts[rng() % parts.size()]).substr(0, 3));
        queries.push_back(q);
    }
    ScanPool one(1), many(8);
    for (const auto& words : queries) {
        CandidateMap seq(index), par(index);
        match_names(index, words, seq, one);
        match_names(index, words, par, many);
        const auto want = reference_match(index, words);
        EXPECT_EQ(name_scores(std::move(seq)), want) << joined(words);
        EXPECT_EQ(name_scores(std::move(par)), want) << joined(words);
    }
}
