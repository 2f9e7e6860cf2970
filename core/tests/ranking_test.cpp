/*
 * Pins down how a hit's score is computed and how results are ordered. The score tests call the
 * arithmetic directly with a fixed "now", so ages are exact and no clock is involved. The next
 * step joins a search hit to file data, taken from an in-memory index or from the row carried by
 * the hit. The ordering tests then cover sorting by score and by recency, including NaN and ties,
 * and the last test checks an upper bound against real scores.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "search/ranking.h"
#include "search_fixtures.h"

using namespace nalvo;
using nalvo::testing::EntryRow;
using nalvo::testing::fill_index;

namespace {
constexpr double kDay = 86400.0;
constexpr double kNow = 1.7e9;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// Expected values follow 2.5 * name + 1.6 * content, plus up to 0.5 for modification, 0.5 for
// opens and 0.3 for last opening, minus 0.015 per level below depth 2. The two recency terms decay
// by e after 60 and 14 days.
TEST(FinalScore, WeightsAndTimeConstants) {
    struct Case {
        const char* what;
        double name, content, mtime;
        std::int64_t opens;
        double last_opened;
        std::uint64_t depth;
        double want;
    };
    const double base = 2.5 * 1.5 + 0.5;  // name 1.5, modified now, never opened, depth 2
    // Cases sit on both sides of each cap. Opens: ln(20) / 3 is about 0.9986, still below 1, while
    // ln(21) / 3 is about 1.015 and is cut to 1. Depth: 12 is ten levels past 2, giving 0.15, and
    // 40 costs no more. Future times count as age zero, and so does a NaN mtime.
    const std::vector<Case> cases = {
        {"name only, fresh", 1.5, 0.0, kNow, 0, 0.0, 2, 4.25},
        {"60 days old", 1.5, 0.0, kNow - 60 * kDay, 0, 0.0, 2, 3.75 + 0.5 * std::exp(-1.0)},
        {"modified in the future", 1.5, 0.0, kNow + 10 * kDay, 0, 0.0, 2, 4.25},
        {"content weight", 0.0, 1.0, kNow, 0, 0.0, 2, 1.6 + 0.5},
        {"19 opens", 1.5, 0.0, kNow, 19, 0.0, 2, base + 0.5 * (std::log1p(19.0) / 3.0)},
        {"20 opens", 1.5, 0.0, kNow, 20, 0.0, 2, base + 0.5},
        {"500 opens", 1.5, 0.0, kNow, 500, 0.0, 2, base + 0.5},
        {"opened 14 days ago", 1.5, 0.0, kNow, 0, kNow - 14 * kDay, 2, base + 0.3 * std::exp(-1.0)},
        {"opened now", 1.5, 0.0, kNow, 0, kNow, 2, base + 0.3},
        {"opened in the future", 1.5, 0.0, kNow, 0, kNow + kDay, 2, base + 0.3},
        {"depth 0", 1.5, 0.0, kNow, 0, 0.0, 0, base},
        {"depth 1", 1.5, 0.0, kNow, 0, 0.0, 1, base},
        {"depth 3", 1.5, 0.0, kNow, 0, 0.0, 3, base - 0.015},
        {"depth 12", 1.5, 0.0, kNow, 0, 0.0, 12, base - 0.15},
        {"depth 40", 1.5, 0.0, kNow, 0, 0.0, 40, base - 0.15},
        {"mtime not a number", 1.5, 0.0, kNaN, 0, 0.0, 2, base},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(final_score(c.name, c.content, c.mtime, c.opens, c.last_opened, c.depth, kNow), c.want)
            << c.what;
    }
    // Exact equality works here because 2.5 * 1.5 + 0.5 has no rounding in binary; the table's
    // exponentials need the tolerance of EXPECT_DOUBLE_EQ.
    EXPECT_EQ(final_score(1.5, 0.0, kNow, 0, 0.0, 2, kNow), 4.25);
    // Never opened: no recency, whatever now is.
    EXPECT_EQ(final_score(0.0, 0.0, 0.0, 0, 0.0, 2, 0.0), 0.5);
    EXPECT_EQ(final_score(0.0, 0.0, -5.0, 0, 0.0, 2, -5.0), 0.5);
}

TEST(ScoredResult, FileDataFromTheIndexElseFromTheRow) {
    NameIndex index;
    // Must be set before fill_index, which passes it to the builder for each entry it makes.
    index.base_depth = 3;
    fill_index(index, {{7, "/home/ann/Desktop/a.txt", "a.txt", false, kNow, 0, 0.0},
                       {8, "/home/ann/Desktop/x/y/z/Photos", "Photos", true, kNow, 0, 0.0}});

    SearchHit hit;
    hit.name_score = 1.5;
    hit.snippet = "«a»";
    // Differs from the index entry in every field, so any value taken from the row would show. Its
    // depth of 9 alone would cost 0.015 * 7 = 0.105 and break the 4.25 below.
    hit.row = HitRow{"/elsewhere/old.txt", "old.txt", 0.0, 0, 0.0, 9, true};
    auto r = next_scored_result(7, hit, index, kNow);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 7);
    EXPECT_EQ(r->path, "/home/ann/Desktop/a.txt");
    EXPECT_EQ(r->name, "a.txt");
    EXPECT_EQ(r->snippet, "«a»");
    EXPECT_EQ(r->mtime, kNow);
    EXPECT_FALSE(r->is_dir);
    EXPECT_EQ(r->score, 4.25);

    SearchHit folder;
    folder.name_score = 1.0;
    r = next_scored_result(8, folder, index, kNow);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_dir);
    EXPECT_DOUBLE_EQ(r->score, 2.5 + 0.5 - 0.015 * 3);  // depth 5
    EXPECT_FALSE(r->snippet);

    // Content only, a file that the index does not hold yet.
    SearchHit content;
    content.content_score = 1.0;
    content.row = HitRow{"/home/ann/Documents/new.txt", "new.txt", kNow - 60 * kDay, 20, kNow, 3, false};
    r = next_scored_result(99, content, index, kNow);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "/home/ann/Documents/new.txt");
    EXPECT_EQ(r->name, "new.txt");
    EXPECT_EQ(r->mtime, kNow - 60 * kDay);
    EXPECT_DOUBLE_EQ(r->score, 1.6 + 0.5 * std::exp(-1.0) + 0.5 + 0.3 - 0.015);

    // Neither an index entry nor a row: there is no file data to build from, so no result comes
    // back.
    EXPECT_FALSE(next_scored_result(99, SearchHit{}, index, kNow));
}

TEST(ResultOrder, HighestScoreFirstByTotalOrderAndStable) {
    auto result = [](std::int64_t id, double score) {
        RankedResult r;
        r.id = id;
        r.score = score;
        return r;
    };
    // Under a total order 0.0 ranks above -0.0, positive NaN above infinity and negative NaN below
    // -infinity. The three 3.0 scores keep their input order: 1, 3, 10.
    std::vector<RankedResult> rs = {result(1, 3.0), result(2, 4.25), result(3, 3.0), result(4, -0.0),
                                    result(5, 0.0),  result(6, kNaN), result(7, -kNaN), result(8, -kInf),
                                    result(9, kInf), result(10, 3.0)};
    sort_by_result_order(rs);
    std::vector<std::int64_t> ids;
    for (const auto& r : rs) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{6, 9, 2, 1, 3, 10, 5, 4, 8, 7}));

    // Keeping the first few gives the head of the same order.
    std::vector<RankedResult> many;
    // Only eleven distinct scores, so ties are long. Scores 10 and 9 have 45 items each, so a cut
    // at 60 falls 15 items into the second group and shows whether ties at the cut are kept in
    // order.
    for (int i = 0; i < 500; ++i) many.push_back(result(i, static_cast<double>((i * 37) % 11)));
    std::vector<RankedResult> all = many;
    sort_by_result_order(all);
    sort_by_result_order(many, 60);
    ASSERT_EQ(many.size(), 60u);
    for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(many[i].id, all[i].id) << i;
    for (std::size_t i = 1; i < all.size(); ++i) {
        ASSERT_GE(all[i - 1].score, all[i].score);
        if (all[i - 1].score == all[i].score) {
            ASSERT_LT(all[i - 1].id, all[i].id);  // stable
        }
    }
}

TEST(RecentOrder, LaterOfModifiedAndOpenedFirst) {
    NameIndex index;
    fill_index(index, {
                          {1, "/h/a", "a", false, 100.0, 1, 500.0},  // key 500
                          {2, "/h/b", "b", false, 400.0, 0, 0.0},    // key 400
                          {3, "/h/c", "c", false, kNaN, 0, 450.0},   // key 450
                          {4, "/h/d", "d", false, 400.0, 0, kNaN},   // key 400, after 2
                          {5, "/h/e", "e", false, kNaN, 0, kNaN},    // NaN: above every number
                          {6, "/h/f", "f", false, 600.0, 0, 0.0},
                      });
    // The key is the larger of the two times, and a NaN loses to a number; it is NaN only when
    // both are.
    EXPECT_EQ(recent_key(index.entries[0]), 500.0);
    EXPECT_EQ(recent_key(index.entries[2]), 450.0);
    EXPECT_EQ(recent_key(index.entries[3]), 400.0);
    std::vector<const NameEntry*> es;
    for (const auto& e : index.entries) es.push_back(&e);
    sort_by_recent_order(es);
    std::vector<std::int64_t> ids;
    for (const auto* e : es) ids.push_back(e->id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 6, 1, 3, 2, 4}));
}

// The bound takes no mtime, depth or now, so it has to hold for whatever values those have. The
// comparison has no tolerance: a bound even one rounding step too low fails.
TEST(FinalScoreBound, NoScoreExceedsItsBound) {
    const double now = 1.7e9;
    for (const double name : {0.0, 0.5, 1.0, 1.5})
        for (const double content : {0.0, 0.25, 1.0})
            for (const std::int64_t opens : {0, 1, 20, 100000})
                for (const double last_opened : {0.0, now - 10.0, now + 1e6})
                    for (const double mtime : {0.0, now - 86400.0, now, now + 1e6})
                        for (const std::uint64_t depth : {0u, 2u, 9u}) {
                            const double s = final_score(name, content, mtime, opens, last_opened, depth, now);
                            EXPECT_LE(s, final_score_bound(name, content, opens, last_opened));
                        }
    // A negative open count gets an infinite bound, which no score can exceed.
    EXPECT_EQ(final_score_bound(1.0, 0.0, -1, 0.0), std::numeric_limits<double>::infinity());
}
