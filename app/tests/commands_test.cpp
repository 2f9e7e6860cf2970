/*
 * Drives the UI commands by name and JSON text through dispatch_ui_command, against an app whose
 * windows, clipboard, launcher and events are only recorded. Each test checks the reply text and
 * then the side effects. A test that needs an index calls open_index first, which puts one into
 * the shared state behind a lock. Open counts live both in SQLite and in the loaded index, so the
 * tests compare the two. The last tests cover searches that overtake each other and the release of
 * the mapped index file.
 */
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "commands/search_command.h"
#include "testing/recording_shell.h"
#include "state/shared.h"
#include "state/status.h"
#include "state/unix_time.h"
#include "process_maps.h"
#include "test_support.h"

using namespace nalvo;
using nalvo::testing::mapped_kb;
using nalvo::test::TempDir;

namespace {

// The first column of the first row of a query, as text ("" when none).
std::string query_text(sqlite3* db, const std::string& sql) {
    // A statement that fails to prepare, a result without rows and a NULL all give "", so a
    // mistyped query looks like an empty answer. Numbers come back as SQLite's text for them,
    // which is why sums are compared with strings such as "2".
    db::Stmt s = db::prepare(db, sql);
    if (!s || s.step() != SQLITE_ROW || sqlite3_column_type(s.get(), 0) == SQLITE_NULL) return {};
    // The pointer belongs to the statement, so the text is copied into the returned string before
    // s is destroyed.
    return reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
}

using Call = RecordingLauncher::Call;

// Gives each test a fresh folder, app and recording shell, with no index stored. tmp is declared
// first and so destroyed last, after the fixture has let go of its app and shell.
struct CommandsTest : ::testing::Test {
    TempDir tmp;
    AppHandle app;
    std::shared_ptr<RecordingShell> shell;

    CommandsTest() { std::tie(app, shell) = make_recording_app(); }

    // Opens an index with two files (ids 4 and 7) and stores it in Shared.
    void open_index() {
        NameIndex index;
        index.conn = nalvo::test::open_db(tmp / "index.sqlite");
        // A failed ASSERT leaves only this helper, not the test that called it; the test would go
        // on without an index.
        ASSERT_TRUE(db::exec(index.conn.get(),
                "INSERT INTO files(id, path, name, mtime, opens) VALUES"
                " (4, '/home/ann/Documents/a.txt', 'a.txt', 100.0, 2),"
                " (7, '/home/ann/b.txt', 'b.txt', 200.0, 0)"));
        // Has to follow the INSERT, because it fills the in-memory entries from the rows present
        // at that moment.
        load_name_index(index);
        *app.shared().name_index.lock() = std::move(index);
    }

    // Needs a stored index: the optional is dereferenced without a check, so open_index must have
    // run. The index lock is held during the query, and tests that lock the index themselves do so
    // after their last call of this.
    std::string db_text(const std::string& sql) {
        auto index = app.shared().name_index.lock();
        return query_text((*index)->conn.get(), sql);
    }

    // Dispatches one call and waits for its answer (the call must be handled).
    RecordedReply::Answer call(std::string_view name, std::string_view args) {
        RecordedReply reply;
        // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT. Without
        // an answer the caller gets a default Answer and its own checks go on.
        EXPECT_TRUE(dispatch_ui_command(app, name, args, reply.responder())) << name;
        auto answer = reply.wait();
        EXPECT_TRUE(answer) << name << " " << args << ": no answer";
        return answer.value_or(RecordedReply::Answer{});
    }

    // Looks at everything recorded since the shell was made or last cleared, so it suits tests in
    // which no earlier call was meant to act.
    void expect_nothing_happened() {
        EXPECT_TRUE(shell->hidden_windows().empty());
        EXPECT_TRUE(shell->clipboard_texts().empty());
        EXPECT_TRUE(shell->recording_launcher().calls().empty());
        EXPECT_TRUE(shell->emitted().empty());
    }
};

}  // namespace

TEST_F(CommandsTest, NamesOutsideTheTableAreNotHandled) {
    open_index();
    // Names must match exactly: another case, a trailing blank or newline, a longer word, a hyphen
    // for the underscore and the empty name are all refused.
    for (std::string_view name : {"Search", "search ", "searchx", "", "open-result", "OPEN_RESULT", "status\n"}) {
        RecordedReply reply;
        // The arguments would satisfy search, open_result and reveal alike, so a name matched too
        // loosely would show up as an action and not as an argument error.
        EXPECT_FALSE(dispatch_ui_command(app, name, R"({"q":"a","id":4,"path":"/x"})", reply.responder())) << name;
        // The short wait gives a late answer from another thread the chance to appear.
        EXPECT_FALSE(reply.wait(std::chrono::milliseconds(50))) << name;
    }
    expect_nothing_happened();
    EXPECT_EQ(db_text("SELECT sum(opens) FROM files"), "2");
}

TEST_F(CommandsTest, BadArgumentsRejectTheCallAndRunNothing) {
    open_index();
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    // Errors are compared as whole strings. Text that is not JSON, a JSON array and empty text all
    // count as a missing argument. For id the spelling matters: 3.0 and 4e0 are whole numbers but
    // not integers. 9223372036854775808 is 2^63, one above the signed maximum yet within unsigned
    // 64 bits, and gets the message about the range; 2^64 and -2^63-1 fit no 64-bit integer and
    // get the plain one.
    const Case cases[] = {
        {"search", "{}", R"(command "search": argument "q" is missing)"},
        {"search", R"({"q":3})", R"(command "search": argument "q" must be a string)"},
        {"search", R"({"q":null})", R"(command "search": argument "q" must be a string)"},
        {"search", R"({"q":["a"]})", R"(command "search": argument "q" must be a string)"},
        {"search", "not json", R"(command "search": argument "q" is missing)"},
        {"search", R"(["q"])", R"(command "search": argument "q" is missing)"},
        {"open_result", R"({"id":3.0,"path":"/x"})", R"(command "open_result": argument "id" must be an integer)"},
        {"open_result", R"({"id":"4","path":"/x"})", R"(command "open_result": argument "id" must be an integer)"},
        {"open_result", R"({"id":4e0,"path":"/x"})", R"(command "open_result": argument "id" must be an integer)"},
        {"open_result", R"({"id":true,"path":"/x"})", R"(command "open_result": argument "id" must be an integer)"},
        {"open_result", R"({"id":9223372036854775808,"path":"/x"})",
         R"(command "open_result": argument "id" must be an integer in the signed 64-bit range)"},
        {"open_result", R"({"id":18446744073709551616,"path":"/x"})",
         R"(command "open_result": argument "id" must be an integer)"},
        {"open_result", R"({"id":-9223372036854775809,"path":"/x"})",
         R"(command "open_result": argument "id" must be an integer)"},
        {"open_result", R"({"path":"/x"})", R"(command "open_result": argument "id" is missing)"},
        {"open_result", R"({"id":4})", R"(command "open_result": argument "path" is missing)"},
        {"open_result", R"({"id":4,"path":7})", R"(command "open_result": argument "path" must be a string)"},
        // id is extracted before path.
        {"open_result", R"({"id":1.5})", R"(command "open_result": argument "id" must be an integer)"},
        {"reveal", "{}", R"(command "reveal": argument "path" is missing)"},
        {"reveal", R"({"path":{}})", R"(command "reveal": argument "path" must be a string)"},
        {"copy_path", R"({"path":false})", R"(command "copy_path": argument "path" must be a string)"},
        {"copy_path", "", R"(command "copy_path": argument "path" is missing)"},
    };
    for (const Case& c : cases) {
        const auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.resolved) << c.command << " " << c.args;
        EXPECT_EQ(answer.text, c.error) << c.args;
        // The responder must be used exactly once, also on the error path.
        EXPECT_EQ(answer.calls, 1);
    }
    expect_nothing_happened();
    EXPECT_EQ(db_text("SELECT sum(opens) FROM files"), "2");
    // The rejected open_result calls with id 4 must leave the loaded entry alone as well as the
    // row.
    EXPECT_EQ(app.shared().name_index.lock()->value().find(4)->opens, 2);
}

TEST_F(CommandsTest, OpenResultOpensCountsAndHides) {
    open_index();
    // The two clock readings enclose the call, so the stored time can be checked without knowing
    // it exactly.
    const double before = unix_now();
    // path comes before id and an unknown key is added: neither the order nor extra arguments
    // matter.
    const auto answer = call("open_result", R"({"path":"/home/ann/Documents/a.txt","id":4,"extra":[1]})");
    const double after = unix_now();
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(shell->recording_launcher().calls(), (std::vector<Call>{{"open", "/home/ann/Documents/a.txt"}}));
    EXPECT_EQ(shell->hidden_windows(), std::vector<std::string>{"search"});

    EXPECT_EQ(db_text("SELECT opens FROM files WHERE id = 4"), "3");
    // printf %!.17g keeps every digit, so the text reads back as the stored double.
    const double stored = std::stod(db_text("SELECT printf('%!.17g', last_opened) FROM files WHERE id = 4"));
    // A millisecond of slack on either side, so the stored value need not match the clock readings
    // to the last digit.
    EXPECT_GE(stored, before - 1e-3);
    EXPECT_LE(stored, after + 1e-3);
    auto index = app.shared().name_index.lock();
    EXPECT_EQ((*index)->find(4)->opens, 3);
    // Exact equality of doubles is intended: the row and the loaded entry must carry the same
    // reading, not two taken one after the other.
    EXPECT_EQ((*index)->find(4)->last_opened, stored);
    EXPECT_EQ((*index)->find(7)->opens, 0);
}

TEST_F(CommandsTest, OpenResultOfAnUnknownIdCountsNothing) {
    open_index();
    // Includes both ends of the signed 64-bit range, which are still valid ids; one step beyond
    // either end is rejected in the bad-argument test.
    for (const char* args : {R"({"id":-1,"path":"/elsewhere/x"})", R"({"id":99,"path":"/elsewhere/x"})",
                             R"({"id":9223372036854775807,"path":"/elsewhere/x"})",
                             R"({"id":-9223372036854775808,"path":"/elsewhere/x"})"}) {
        const auto answer = call("open_result", args);
        EXPECT_TRUE(answer.resolved) << args;
        EXPECT_EQ(answer.text, "null");
    }
    EXPECT_EQ(shell->recording_launcher().calls().size(), 4u);
    EXPECT_EQ(shell->hidden_windows().size(), 4u);
    // count(last_opened) skips NULL, so "2 0" means that the opens still add up to 2 and neither
    // file has an opening time.
    EXPECT_EQ(db_text("SELECT sum(opens) || ' ' || count(last_opened) FROM files"), "2 0");
    auto index = app.shared().name_index.lock();
    EXPECT_EQ((*index)->find(4)->opens, 2);
    // The NULL in the row appears as 0.0 in the loaded entry.
    EXPECT_EQ((*index)->find(4)->last_opened, 0.0);
}

TEST_F(CommandsTest, OpenResultWithoutAnIndexStillOpensAndHides) {
    const auto answer = call("open_result", R"({"id":4,"path":"/home/ann/a.txt"})");
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(shell->recording_launcher().calls(), (std::vector<Call>{{"open", "/home/ann/a.txt"}}));
    EXPECT_EQ(shell->hidden_windows(), std::vector<std::string>{"search"});
}

// A launcher that fails changes nothing for the caller: the reply is still null, the count goes
// from 0 to 1 and the window is hidden.
TEST_F(CommandsTest, OpenResultCountsWhenTheStartFails) {
    open_index();
    shell->recording_launcher().fail(true);
    const auto answer = call("open_result", R"({"id":7,"path":"/home/ann/b.txt"})");
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(db_text("SELECT opens FROM files WHERE id = 7"), "1");
    EXPECT_EQ(shell->hidden_windows(), std::vector<std::string>{"search"});
}

TEST_F(CommandsTest, RevealShowsThePathUnchangedAndHides) {
    for (bool fail : {false, true}) {
        // Without clearing, the second round would still see the window hidden by the first, and
        // the comparison with a single "search" would fail.
        shell->clear();
        shell->recording_launcher().fail(fail);
        const std::string path = "/home/ann/My Documents/\"a\" b.txt";
        RecordedReply reply;
        // Building the arguments as a JSON object lets dump escape the quotes in the path; the
        // launcher must get them back unescaped.
        nlohmann::json args = {{"path", path}};
        ASSERT_TRUE(dispatch_ui_command(app, "reveal", args.dump(), reply.responder()));
        ASSERT_TRUE(reply.answered());  // answered before the dispatcher returns
        EXPECT_EQ(reply.wait()->text, "null");
        EXPECT_EQ(shell->recording_launcher().calls().back(), (Call{"reveal", path}));
        EXPECT_EQ(shell->hidden_windows(), std::vector<std::string>{"search"});
    }
}

TEST_F(CommandsTest, CopyPathPutsThePathOnTheClipboardAndKeepsTheWindow) {
    for (bool fail : {false, true}) {
        shell->clear();
        shell->fail_clipboard(fail);
        RecordedReply reply;
        ASSERT_TRUE(dispatch_ui_command(app, "copy_path", R"({"path":"C:\\a \u00e9\ud83d\ude00"})", reply.responder()));
        ASSERT_TRUE(reply.answered());
        EXPECT_TRUE(reply.wait()->resolved);
        EXPECT_EQ(reply.wait()->text, "null");
        // The text is expected in both rounds, because the recorder notes it even when the
        // clipboard is set to fail.
        EXPECT_EQ(shell->clipboard_texts(), std::vector<std::string>{"C:\\a \xC3\xA9\xF0\x9F\x98\x80"});
        EXPECT_TRUE(shell->hidden_windows().empty());
        EXPECT_TRUE(shell->recording_launcher().calls().empty());
    }
}

TEST_F(CommandsTest, CloseSearchHides) {
    RecordedReply reply;
    // The arguments are null and not an object, which is accepted for a command that takes none.
    ASSERT_TRUE(dispatch_ui_command(app, "close_search", "null", reply.responder()));
    ASSERT_TRUE(reply.answered());
    EXPECT_EQ(reply.wait()->text, "null");
    EXPECT_EQ(shell->hidden_windows(), std::vector<std::string>{"search"});
}

TEST_F(CommandsTest, StatusRepliesTheRecordAsTheEventCarriesIt) {
    RecordedReply before;
    ASSERT_TRUE(dispatch_ui_command(app, "status", "{}", before.responder()));
    ASSERT_TRUE(before.answered());
    // Compared as text, so the names, their order and the default values are all part of what is
    // checked.
    EXPECT_EQ(before.wait()->text,
              R"({"started":false,"indexing":false,"first_indexing":false,"indexed_so_far":0,"count":0,)"
              R"("message":"","blocked":[],"hotkey_problem":""})");

    publish_status(app, [](Status& s) {
        s.started = true;
        s.count = 12345;
        s.message = "Indexed 12,345 items";
        s.blocked = {"Downloads"};
    });
    const auto answer = call("status", "");
    EXPECT_TRUE(answer.resolved);
    // The reply must equal the payload of the last status event character for character, so the
    // page can read both in the same way.
    EXPECT_EQ(answer.text, shell->status_payloads().back());
}

TEST_F(CommandsTest, RebuildSendsOneFullScanRequest) {
    EXPECT_EQ(call("rebuild", "{}").text, "null");  // no indexer yet: nothing to send to

    auto [sender, receiver] = make_channel<IndexMsg>();
    *app.shared().command_sender.lock() = std::move(sender);
    EXPECT_EQ(call("rebuild", "{}").text, "null");
    std::optional<IndexMsg> msg;
    // A deadline of now is enough, because the message is queued by the time the command has
    // answered.
    ASSERT_EQ(receiver.recv_until(std::chrono::steady_clock::now(), msg), RecvStatus::Message);
    ASSERT_TRUE(std::holds_alternative<IndexMsg::FullScan>(msg->value));
    EXPECT_FALSE(std::get<IndexMsg::FullScan>(msg->value).retry);
    // Timeout shows that no second request was queued, and also that the stored sender is still
    // alive; otherwise the result would be Closed.
    EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now(), msg), RecvStatus::Timeout);
}

TEST_F(CommandsTest, SearchWithoutAnIndexRepliesNoResults) {
    const auto answer = call("search", R"({"q":"report"})");
    EXPECT_TRUE(answer.resolved);
    // The time is exactly 0.0 here, so the whole reply can be compared as one string.
    EXPECT_EQ(answer.text, R"({"results":[],"correction":null,"elapsed_ms":0.0})");
}

// Searches that a newer one overtakes while they wait for the index (here a
// reload holds it) answer at once with nothing; the newest one answers in full.
TEST_F(CommandsTest, AnOvertakenSearchAnswersAtOnceWithNothing) {
    open_index();
    RecordedReply first, second, third;
    {
        // Holding the lock keeps the searches waiting until all three are dispatched. This works
        // only because dispatching returns without waiting for the search; run on this thread, it
        // would block on the lock held here.
        auto held = app.shared().name_index.lock();
        for (RecordedReply* r : {&first, &second, &third})
            ASSERT_TRUE(dispatch_ui_command(app, "search", R"({"q":"a.txt"})", r->responder()));
        EXPECT_FALSE(first.wait(std::chrono::milliseconds(50)));  // they all wait for the lock
    }
    // The lock is free now. Both older calls still resolve, with a reply of the usual shape but no
    // results, so their callers are not left waiting.
    for (RecordedReply* r : {&first, &second}) {
        const auto answer = r->wait();
        ASSERT_TRUE(answer && answer->resolved);
        const auto reply = nlohmann::json::parse(answer->text);
        EXPECT_EQ(reply["results"], nlohmann::json::array());
        EXPECT_TRUE(reply["correction"].is_null());
        EXPECT_TRUE(reply["elapsed_ms"].is_number());
    }
    const auto last = third.wait();
    ASSERT_TRUE(last && last->resolved);
    const auto reply = nlohmann::json::parse(last->text);
    ASSERT_EQ(reply["results"].size(), 1u);
    // Row 4 is a.txt in the index made by open_index.
    EXPECT_EQ(reply["results"][0]["id"], 4);
}

// The search command without a call number runs to the end whatever comes.
TEST_F(CommandsTest, ASearchWithoutACallNumberIsNeverOvertaken) {
    open_index();
    const std::uint64_t mine = next_search_call(app);
    (void)next_search_call(app);
    // A later number was handed out after mine, so this call counts as overtaken and finds
    // nothing, although the next line finds a.txt with the same query.
    EXPECT_EQ(nlohmann::json::parse(search_command(app, "a.txt", mine))["results"].size(), 0u);
    EXPECT_EQ(nlohmann::json::parse(search_command(app, "a.txt"))["results"].size(), 1u);
}


// Searches read the index file through maps, which are kept while searches
// come and let go once they have paused.
TEST_F(CommandsTest, TheIndexFileIsNotHeldMappedOnceSearchesPause) {
    open_index();
    {
        // The inner block gives the lock back before the search below, which needs it to read the
        // index.
        auto index = app.shared().name_index.lock();
        sqlite3* db = (*index)->conn.get();
        // Row ids 100 to 299 stay clear of files 4 and 7. These rows exist only in the text index,
        // so the test asks just that the search resolves, not what it finds.
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(db::exec(db, ("INSERT INTO fts(rowid, name_tokens, content) VALUES(" + std::to_string(100 + i) +
                                      ", '', 'budget line')")
                                         .c_str()));
        ASSERT_TRUE(db::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)"));  // read through the map, not the log
    }
    const std::string file = tmp / "index.sqlite";
    EXPECT_EQ(call("search", R"({"q":"budget"})").resolved, true);
    // Read right after the answer, while the maps are still being kept for a following search.
    EXPECT_GT(mapped_kb(file), 0u);
    // The maps may stay for kSearchMemoryKept after the last search; the further ten seconds allow
    // for a slow machine. The loop ends as soon as the file is no longer mapped, so the full time
    // passes only on failure.
    const auto until = std::chrono::steady_clock::now() + kSearchMemoryKept + std::chrono::seconds(10);
    while (mapped_kb(file) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(mapped_kb(file), 0u);
    // The next search maps it again and answers as before.
    const auto again = nlohmann::json::parse(call("search", R"({"q":"a.txt"})").text);
    EXPECT_EQ(again["results"].size(), 1u);
}
