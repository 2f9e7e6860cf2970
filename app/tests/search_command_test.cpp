#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "commands/commands.h"
#include "commands/search_command.h"
#include "search/candidate_map.h"
#include "search/content_query.h"
#include "search/correction.h"
#include "search/name_match.h"
#include "search/query_words.h"
#include "search/ranking.h"
#include "state/shared.h"
#include "state/unix_time.h"
#include "test_support.h"
#include "testing/recording_shell.h"
#include "text/join.h"
#include "text/name_rules.h"
#include "text/path.h"
#include "text/unicode.h"

using namespace nalvo;
using nalvo::test::TempDir;

namespace {

// Paths of the fixtures lie outside the real home folder, so that `folder` is
// the full parent path whatever $HOME is.
constexpr const char* kRoot = "/nalvo-fixture/ann";
constexpr double kFuture = 4000000000.0;  // modified "in the future": freshness 1 whatever now is

struct SearchTest : ::testing::Test {
    TempDir tmp;
    NameIndex index;

    SearchTest() {
        index.conn = nalvo::test::open_db(tmp / "index.sqlite");
        index.base_depth = text::component_count(kRoot);
    }

    // Stores a file or folder as the writer does: its `files` row and its `fts`
    // row (the name, a space, the name's tokens; then the content).
    void add(std::int64_t id, const std::string& rel, double mtime, const std::string& content = "",
             bool is_dir = false, std::int64_t opens = 0, double last_opened = 0.0) {
        const std::string path = std::string(kRoot) + "/" + rel;
        const std::string name(text::path_file_name(path));
        std::string tokens = name;
        for (const auto& t : tokenize_name(name)) tokens += " " + t;
        db::Stmt f = db::prepare(index.conn.get(),
                                 "INSERT INTO files(id, path, name, ext, size, mtime, is_dir, has_content, opens, "
                                 "last_opened) VALUES (?1, ?2, ?3, '', 0, ?4, ?5, ?6, ?7, nullif(?8, 0.0))");
        ASSERT_TRUE(f && f.bind(1, id) && f.bind(2, std::string_view(path)) && f.bind(3, std::string_view(name)) &&
                    f.bind(4, mtime) && f.bind(5, std::int64_t{is_dir}) && f.bind(6, std::int64_t{!content.empty()}) &&
                    f.bind(7, opens) && f.bind(8, last_opened));
        ASSERT_EQ(f.step(), SQLITE_DONE) << db::last_error(index.conn.get());
        db::Stmt t = db::prepare(index.conn.get(), "INSERT INTO fts(rowid, name_tokens, content) VALUES (?1, ?2, ?3)");
        ASSERT_TRUE(t && t.bind(1, id) && t.bind(2, std::string_view(tokens)) && t.bind(3, std::string_view(content)));
        ASSERT_EQ(t.step(), SQLITE_DONE);
    }

    void load() { load_name_index(index); }

    // The reply's JSON with elapsed_ms set to 0, for comparing whole replies.
    std::string reply_json(std::string_view q) {
        SearchReply reply = search_index(index, q);
        EXPECT_GE(reply.elapsed_ms, 0.0);
        reply.elapsed_ms = 0.0;
        return search_reply_to_json(reply);
    }

    std::vector<std::int64_t> ids(std::string_view q) {
        std::vector<std::int64_t> out;
        for (const auto& r : search_index(index, q).results) out.push_back(r.id);
        return out;
    }
};

}  // namespace

TEST_F(SearchTest, ReplyFixtureByteForByte) {
    add(1, "Documents/Q3 Report.docx", 1700000000.5, "The Q3 report is ready.\nSee the numbers.");
    add(2, "Documents/notes.txt", 1700000000.25, "Notes on the q3 report draft");
    add(3, "Documents/Reports", 1700000000.0, "", true);
    add(4, "Desktop/q3 plan \"final\".TXT", 1600000000.0);
    load();
    EXPECT_EQ(reply_json("  Q3 Report "),
              R"({"results":[)"
              R"({"id":1,"name":"Q3 Report.docx","path":"/nalvo-fixture/ann/Documents/Q3 Report.docx",)"
              R"("folder":"/nalvo-fixture/ann/Documents","ext":"docx","is_dir":false,"mtime":1700000000.5,)"
              R"("snippet":"The «Q3» «report» is ready. See the numbers."},)"
              R"({"id":2,"name":"notes.txt","path":"/nalvo-fixture/ann/Documents/notes.txt",)"
              R"("folder":"/nalvo-fixture/ann/Documents","ext":"txt","is_dir":false,"mtime":1700000000.25,)"
              R"("snippet":"Notes on the «q3» «report» draft"}],)"
              R"("correction":null,"elapsed_ms":0.0})");
    // A name-only match has no snippet; a folder has no extension.
    EXPECT_EQ(reply_json("q3 plan"),
              R"({"results":[{"id":4,"name":"q3 plan \"final\".TXT","path":"/nalvo-fixture/ann/Desktop/q3 plan \"final\".TXT",)"
              R"("folder":"/nalvo-fixture/ann/Desktop","ext":"txt","is_dir":false,"mtime":1600000000.0,"snippet":null}],)"
              R"("correction":null,"elapsed_ms":0.0})");
    // The folder's name is the whole query; Q3 Report.docx matches by one edit
    // to its token "report".
    EXPECT_EQ(reply_json("reports"),
              R"({"results":[{"id":3,"name":"Reports","path":"/nalvo-fixture/ann/Documents/Reports",)"
              R"("folder":"/nalvo-fixture/ann/Documents","ext":"","is_dir":true,"mtime":1700000000.0,"snippet":null},)"
              R"({"id":1,"name":"Q3 Report.docx","path":"/nalvo-fixture/ann/Documents/Q3 Report.docx",)"
              R"("folder":"/nalvo-fixture/ann/Documents","ext":"docx","is_dir":false,"mtime":1700000000.5,"snippet":null}],)"
              R"("correction":null,"elapsed_ms":0.0})");
}

TEST_F(SearchTest, TheCommandRepliesTheSameTextUnderTheLock) {
    add(1, "Documents/Q3 Report.docx", 1700000000.5, "The Q3 report is ready.");
    load();
    const std::string expected = reply_json("q3");
    auto [app, shell] = make_recording_app();
    *app.shared().name_index.lock() = std::move(index);
    const std::string text = search_command(app, "q3");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"((.*"elapsed_ms":)([0-9.e+-]+)\})")));
    EXPECT_EQ(m[1].str() + "0.0}", expected);
    EXPECT_GE(std::stod(m[2].str()), 0.0);
    // Dispatched, the same reply comes from a worker thread.
    RecordedReply reply;
    ASSERT_TRUE(dispatch_ui_command(app, "search", R"({"q":"q3"})", reply.responder()));
    const auto answer = reply.wait();
    ASSERT_TRUE(answer && answer->resolved);
    ASSERT_TRUE(std::regex_match(answer->text, m, std::regex(R"((.*"elapsed_ms":)([0-9.e+-]+)\})")));
    EXPECT_EQ(m[1].str() + "0.0}", expected);
}

TEST_F(SearchTest, EmptyQueryListsTheThirtyMostRecentFiles) {
    // 40 files and 5 folders; file 3 is a year old but was opened a few
    // minutes ago; files 20 to 29 share one modification time; folders are newest.
    const double now = 1700000000.0;
    for (int i = 1; i <= 40; ++i) {
        const double mtime = (i >= 20 && i < 30) ? now - 5500.0 : now - 1000.0 * i;
        add(i, "Documents/f" + std::to_string(i) + ".txt", i == 3 ? now - 365 * 86400.0 : mtime, "", false,
            i == 3 ? 1 : 0, i == 3 ? now - 500.0 : 0.0);
    }
    for (int i = 41; i <= 45; ++i) add(i, "Documents/d" + std::to_string(i), now, "", true);
    load();
    for (const char* q : {"", " \t\xE2\x80\x83 "}) {
        const SearchReply reply = search_index(index, q);
        ASSERT_EQ(reply.results.size(), 30u) << q;
        EXPECT_FALSE(reply.correction);
        // The stable sort of every file by the later of mtime and last open.
        std::vector<const NameEntry*> files;
        for (const auto& e : index.entries)
            if (!e.is_dir()) files.push_back(&e);
        sort_by_recent_order(files);
        for (std::size_t i = 0; i < 30; ++i) {
            EXPECT_EQ(reply.results[i].id, files[i]->id) << i;
            EXPECT_FALSE(reply.results[i].is_dir);
            EXPECT_FALSE(reply.results[i].snippet);
        }
        EXPECT_EQ(reply.results[0].id, 3);  // by its open, not its year-old modification
        EXPECT_EQ(reply.results[1].id, 1);
        EXPECT_EQ(reply.results[5].id, 20);  // equal keys keep the index's order
        EXPECT_EQ(reply.results[14].id, 29);
    }
}

TEST_F(SearchTest, AFileMatchingByNameAndContentIsListedOnceWithTheSnippet) {
    add(1, "Documents/budget.xlsx", kFuture, "budget for the year");
    add(2, "Documents/plan.txt", kFuture, "the budget plan");
    load();
    const SearchReply reply = search_index(index, "budget");
    ASSERT_EQ(reply.results.size(), 2u);
    EXPECT_EQ(reply.results[0].id, 1);
    EXPECT_EQ(reply.results[0].snippet, "«budget» for the year");
    EXPECT_EQ(reply.results[1].id, 2);
    EXPECT_EQ(reply.results[1].snippet, "the «budget» plan");
}

TEST_F(SearchTest, AContentHitOfAFileNotYetLoadedCarriesItsOwnData) {
    add(1, "Documents/a.txt", kFuture, "alpha");
    load();
    add(2, "Downloads/new.txt", 1234.5, "alpha beta");  // indexed after the load
    const SearchReply reply = search_index(index, "alpha");
    ASSERT_EQ(reply.results.size(), 2u);
    const auto& late = reply.results[0].id == 2 ? reply.results[0] : reply.results[1];
    EXPECT_EQ(late.id, 2);
    EXPECT_EQ(late.name, "new.txt");
    EXPECT_EQ(late.path, std::string(kRoot) + "/Downloads/new.txt");
    EXPECT_EQ(late.mtime, 1234.5);
    EXPECT_EQ(late.ext, "txt");
}

TEST_F(SearchTest, ManyCandidatesKeepTheSixtyBestInTheStableOrder) {
    // 300 names that all match "report" with a few distinct name scores and
    // many equal final scores, some with content too.
    int id = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string name = (i % 3 == 0)   ? "report" + std::to_string(i) + ".txt"
                                 : (i % 3 == 1) ? "annual report " + std::to_string(i) + ".txt"
                                                : "myreport" + std::to_string(i) + ".txt";
        add(++id, (i % 2 ? "Documents/" : "Documents/a/b/c/") + name, kFuture,
            i % 7 == 0 ? "the report text" : "");
    }
    load();
    const SearchReply reply = search_index(index, "report");
    ASSERT_EQ(reply.results.size(), 60u);

    // The reference: every candidate scored in the map's order, sorted stably.
    CandidateMap map(index);
    match_names(index, {"report"}, map);
    for (auto& [cid, hit] : search_content(index, {"report"})) map.merge_content(cid, std::move(hit));
    std::vector<RankedResult> all;
    map.drain([&](std::int64_t cid, SearchHit&& hit) {
        if (auto r = next_scored_result(cid, std::move(hit), index, 0.0)) all.push_back(std::move(*r));
    });
    ASSERT_EQ(all.size(), 300u);
    sort_by_result_order(all);
    for (std::size_t i = 0; i < 60; ++i) {
        EXPECT_EQ(reply.results[i].id, all[i].id) << i;
        EXPECT_EQ(reply.results[i].snippet, all[i].snippet) << i;
    }
}

TEST_F(SearchTest, QueriesWithoutContentWordsMatchNamesOnly) {
    add(1, "Documents/r.txt", kFuture, "");
    add(2, "Documents/c++ rules", kFuture, "rare words", true);
    load();
    // With the full-text table gone, a query of content words would find nothing.
    ASSERT_TRUE(db::exec(index.conn.get(), "DROP TABLE vocab; DROP TABLE fts"));
    EXPECT_EQ(ids("r"), (std::vector<std::int64_t>{1, 2}));
    const SearchReply punct = search_index(index, "c++");
    ASSERT_EQ(punct.results.size(), 1u);
    EXPECT_EQ(punct.results[0].id, 2);
    EXPECT_FALSE(punct.correction);
}

TEST_F(SearchTest, AnUnmatchedWordIsCorrectedAndSearchedAgain) {
    add(1, "Documents/quarterly.docx", kFuture, "the annual report of the board");
    add(2, "Documents/q3 summary.txt", kFuture, "q3 numbers and report");
    add(3, "Documents/other.txt", kFuture, "nothing to see");
    load();
    const SearchReply reply = search_index(index, "Reprot");
    EXPECT_EQ(reply.correction, "report");
    std::vector<std::int64_t> got;
    for (const auto& r : reply.results) got.push_back(r.id);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2}));
    for (const auto& r : reply.results) EXPECT_TRUE(r.snippet && r.snippet->find("«report»") != std::string::npos);

    EXPECT_EQ(search_index(index, "q3 reprot").correction, "q3 report");
    EXPECT_EQ(ids("q3 reprot"), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(search_index(index, "a reprot").correction, "report");
    EXPECT_EQ(search_index(index, "reprot-board").correction, "report board");
}

TEST_F(SearchTest, NoCorrectionWhenContentOrSeveralNamesMatch) {
    add(1, "Documents/report a.txt", kFuture);
    add(2, "Documents/report b.txt", kFuture);
    add(3, "Documents/x.txt", kFuture, "reports and more");
    load();
    // "reprot" is one exchange from the token report: two names match, so
    // the correction runs (and finds "report", from the names' tokens).
    EXPECT_EQ(search_index(index, "reprot").correction, "report");
    add(4, "Documents/report c.txt", kFuture);
    load();
    EXPECT_FALSE(search_index(index, "reprot").correction);  // three names match
    // A word that some document text begins with stays as it is.
    EXPECT_FALSE(search_index(index, "reports").correction);
}

TEST_F(SearchTest, DatabaseFailuresLeaveWordsAsTheyAre) {
    add(1, "a.txt", kFuture, "report");
    load();
    ASSERT_TRUE(db::exec(index.conn.get(), "DROP TABLE vocab"));
    const CorrectedWords out = correct_words(index, {"reprot"});
    EXPECT_EQ(out.words, std::vector<std::string>{"reprot"});
    EXPECT_FALSE(out.changed);
    // The whole search still answers from what remains.
    EXPECT_FALSE(search_index(index, "reprot").correction);
    EXPECT_EQ(ids("a.txt"), std::vector<std::int64_t>{1});
}

TEST_F(SearchTest, FoldersAreShownRelativeToTheHomeFolder) {
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home && *home);
    TempDir other;
    NameIndex idx;
    idx.conn = nalvo::test::open_db(other / "index.sqlite");
    ASSERT_TRUE(db::exec(idx.conn.get(),
                         ("INSERT INTO files(id, path, name, mtime) VALUES (1, '" + std::string(home) +
                          "/Documents/Work/plan.txt', 'plan.txt', 5.0), (2, '" + std::string(home) +
                          "/plan2.txt', 'plan2.txt', 4.0)")
                             .c_str()));
    load_name_index(idx);
    const SearchReply reply = search_index(idx, "");
    ASSERT_EQ(reply.results.size(), 2u);
    EXPECT_EQ(reply.results[0].folder, "Documents/Work");
    EXPECT_EQ(reply.results[1].folder, "Home folder");
}

TEST(SearchCommand, OpenedFileLeadsTheRecentList) {
    TempDir tmp;
    auto [app, shell] = make_recording_app();
    {
        NameIndex index;
        index.conn = nalvo::test::open_db(tmp / "index.sqlite");
        ASSERT_TRUE(db::exec(index.conn.get(),
                             "INSERT INTO files(id, path, name, mtime) VALUES"
                             " (1, '/nalvo-fixture/old.txt', 'old.txt', 1000.0),"
                             " (2, '/nalvo-fixture/new.txt', 'new.txt', 1600000000.0)"));
        load_name_index(index);
        *app.shared().name_index.lock() = std::move(index);
    }
    RecordedReply opened;
    ASSERT_TRUE(dispatch_ui_command(app, "open_result", R"({"id":1,"path":"/nalvo-fixture/old.txt"})",
                                    opened.responder()));
    ASSERT_TRUE(opened.wait());
    const std::string reply = search_command(app, "");
    EXPECT_EQ(reply.find(R"({"results":[{"id":1,"name":"old.txt")"), 0u) << reply;
}

TEST(SearchCommand, RecentListOfAnIndexLargerThanOneScanChunk) {
    // 150,000 entries made in memory, keys with many ties across chunk
    // boundaries (and a few NaN times), every seventh a folder.
    NameIndex index;
    NameIndexBuilder builder(*index.arena);
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < 150000; ++i) {
        const double mtime = (i % 5000 == 17) ? std::nan("") : static_cast<double>((i * 7919) % 40);
        const double opened = (i % 9 == 0) ? 39.0 : 0.0;
        const std::string path = "/nalvo-fixture/f" + std::to_string(i);
        index.entries.push_back(builder.make(i + 1, path, path.substr(14), i % 7 == 0, mtime, 0, opened, 0));
        ids.push_back(i + 1);
    }
    index.id_to_pos = IdMap::build(ids);
    std::vector<const NameEntry*> files;
    for (const auto& e : index.entries)
        if (!e.is_dir()) files.push_back(&e);
    sort_by_recent_order(files);
    const SearchReply reply = search_index(index, "");
    ASSERT_EQ(reply.results.size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(reply.results[i].id, files[i]->id) << i;
}

namespace {

// The reply of a non-empty query worked out the plain way: the joined content
// statement with a snippet for every hit, every candidate scored in the map's
// order, one stable sort, the first 60.
SearchReply plain_reply(const NameIndex& index, std::string_view q) {
    SearchReply reply;
    const std::string query = text::to_lower(text::trim(q));
    const std::vector<std::string> name_words = all_words(query, next_query_word);
    const std::vector<std::string> content_words = all_words(query, next_alnum_word);
    CandidateMap map(index);
    match_names(index, name_words, map);
    ContentMap content = search_content_plain(index, content_words);
    if (content.empty() && map.size() <= kCorrectionMaxNames && !content_words.empty()) {
        CorrectedWords corrected = correct_words(index, content_words);
        if (corrected.changed) {
            reply.correction = text::join(corrected.words, " ");
            match_names(index, corrected.words, map);
            content = search_content_plain(index, corrected.words);
        }
    }
    for (auto& [id, hit] : content) map.merge_content(id, std::move(hit));
    std::vector<RankedResult> all;
    const double now = unix_now();
    map.drain([&](std::int64_t id, SearchHit&& hit) {
        if (auto r = next_scored_result(id, std::move(hit), index, now)) all.push_back(std::move(*r));
    });
    sort_by_result_order(all);
    if (all.size() > kResultLimit) all.resize(kResultLimit);
    for (RankedResult& r : all) {
        ResultRow row;
        row.id = r.id;
        row.folder = folder_text(r.path);
        row.ext = lower_extension(r.name, r.is_dir);
        row.name = r.name;
        row.path = r.path;
        row.is_dir = r.is_dir;
        row.mtime = r.mtime;
        row.snippet = r.snippet;
        reply.results.push_back(std::move(row));
    }
    return reply;
}

}  // namespace

TEST_F(SearchTest, RepliesAsThePlainStatementAndThePlainSort) {
    // 1,500 files with ids spread over millions (the content query splits its
    // ranking by id range when more than 1,024 rows match) and few distinct names, texts, open counts and
    // depths: many equal bm25 ranks around the cut at 300 hits and many equal
    // final scores around the cut at 60 results. Times lie in the future, so
    // that the freshness is the same whenever each reply takes its now.
    static const char* const names[] = {"report.txt", "annual report.docx", "budget.xlsx", "memo.txt",
                                        "quarterly report.pdf", "notes.md", "Report 2024.txt"};
    static const char* const texts[] = {
        "the quarterly report of the budget",
        "minutes of the meeting\nthe report follows",
        "",
        "a memorandum about the budget and the report and the plan for the next quarter of the year",
        "nothing to see here",
    };
    int id = 0;
    for (int i = 0; i < 1500; ++i) {
        const std::string folder = i % 3 == 0 ? "Documents/" : (i % 3 == 1 ? "Documents/a/" : "Desktop/x/y/z/");
        const std::string name = std::to_string(i % 40) + " " + names[i % 7];
        id = 1 + i * 6007;
        add(id, folder + std::to_string(i) + "/" + name, kFuture, texts[i % 5], false, i % 4 == 0 ? 2 : 0);
    }
    add(++id, "Documents/reports", kFuture, "", true);
    add(++id, "Documents/Minutes", kFuture, "", true);
    load();
    const std::vector<std::string> queries = {
        "report", "re", "rep", "r", "budget report", "Report 2024", "the", "quarterly", "memo", "memorandum",
        "minutes meeting", "meetng", "quartrly", "reports", "budget.xlsx", "  Notes.MD ", "zzqxv", "ann", "2024",
    };
    for (const std::string& q : queries) {
        SCOPED_TRACE(q);
        SearchReply want = plain_reply(index, q);
        SearchReply got = search_index(index, q);
        got.elapsed_ms = 0.0;
        EXPECT_EQ(search_reply_to_json(got), search_reply_to_json(want));
    }
    // The cuts are reached, with ties on both sides of them.
    EXPECT_EQ(search_content_plain(index, {"report"}).size(), 300u);
    EXPECT_EQ(plain_reply(index, "report").results.size(), 60u);
    EXPECT_EQ(plain_reply(index, "meetng").correction, "meeting");
}

TEST_F(SearchTest, AShownSnippetThatCannotBeReadRunsThePlainStatement) {
    // The joined statement leaves out a row whose snippet is not UTF-8; when
    // such a row is among those shown, the reply is made as that statement
    // makes it.
    add(1, "Documents/good.txt", kFuture, "budget fine");
    add(2, "Documents/bad.txt", kFuture, "");
    db::Stmt s = db::prepare(index.conn.get(), "UPDATE fts SET content = CAST(X'6275646765742080FF' AS TEXT) WHERE rowid = 2");
    ASSERT_EQ(s.step(), SQLITE_DONE);
    load();
    SearchReply got = search_index(index, "budget");
    got.elapsed_ms = 0.0;
    EXPECT_EQ(search_reply_to_json(got), search_reply_to_json(plain_reply(index, "budget")));
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_EQ(got.results[0].id, 1);
}
