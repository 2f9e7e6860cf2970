/*
 * Checks how the status record turns into text for people and JSON for listeners, and how changes
 * to it are published. A change is applied to the shared record, and the result goes to the tray
 * line, if there is one, and out as an event. Progress reports take the same path but pass a
 * throttle first, which drops those that come too soon after the last published one. The time is
 * handed in where the exact limit matters, so no test has to sleep.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/recording_shell.h"
#include "state/shared.h"
#include "state/status.h"

using namespace nalvo;
using namespace std::chrono_literals;

// Groups are counted from the right, so 12345 splits into 12 and 345, and numbers below 1000 get
// no comma. The last row is the largest unsigned 64-bit value.
TEST(FormatThousands, GroupsDigitsByThree) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {12345, "12,345"},
        {999999, "999,999"},
        {1000000, "1,000,000"},
        {18446744073709551615ull, "18,446,744,073,709,551,615"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(format_thousands(n), text) << n;
}

TEST(StatusJson, EmptyStatusHasEveryKeyInOrder) {
    // The whole string is compared, so moving, renaming or dropping a key fails here even where a
    // JSON reader would see equal data.
    EXPECT_EQ(status_to_json(Status{}).value(),
              R"({"started":false,"indexing":false,"first_indexing":false,"indexed_so_far":0,"count":0,)"
              R"("message":"","blocked":[],"hotkey_problem":""})");
}

TEST(StatusJson, FullStatusIsCompactAndEscaped) {
    Status s;
    s.started = true;
    s.indexing = true;
    s.first_indexing = true;
    s.indexed_so_far = 18446744073709551615ull;
    s.count = 42;
    s.message = "say \"hi\"\\ \n\t\r\b\f\x01\x1f/ é 漢 · €";
    s.blocked = {"Documents", "Down\"loads"};
    s.hotkey_problem = "Alt+Space is taken";
    const std::string json = status_to_json(s).value();
    EXPECT_EQ(json,
              "{\"started\":true,\"indexing\":true,\"first_indexing\":true,"
              "\"indexed_so_far\":18446744073709551615,\"count\":42,"
              "\"message\":\"say \\\"hi\\\"\\\\ \\n\\t\\r\\b\\f\\u0001\\u001f/ é 漢 · €\","
              "\"blocked\":[\"Documents\",\"Down\\\"loads\"],\"hotkey_problem\":\"Alt+Space is taken\"}");
    // A standard reader gets the texts back unchanged.
    const auto parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed["message"], s.message);
    EXPECT_EQ(parsed["blocked"][1], "Down\"loads");
}

TEST(StatusJson, IllFormedBytesBecomeReplacementCharacters) {
    Status s;
    s.message = "bad \xff\xfe end";
    const std::string json = status_to_json(s).value();
    // Each bad byte gets its own U+FFFD, written here as its UTF-8 bytes EF BF BD, so two bad
    // bytes give two of them and the text around them survives.
    EXPECT_NE(json.find("bad \xEF\xBF\xBD\xEF\xBF\xBD end"), std::string::npos);
    EXPECT_TRUE(nlohmann::json::accept(json));
}

TEST(PublishStatus, SetsTrayLineThenEmitsCopy) {
    auto [app, shell] = make_recording_app();
    *app.shared().status_item.lock() = MenuItemHandle{"status"};

    publish_status(app, [](Status& s) { s.count = 5; });
    publish_status(app, [](Status& s) { s.message = "12 items indexed · Alt+Space to search"; });

    const auto texts = shell->menu_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].item, "status");
    EXPECT_EQ(texts[0].text, "Starting…");  // an empty message
    EXPECT_EQ(texts[1].text, "12 items indexed · Alt+Space to search");

    const auto payloads = shell->status_payloads();
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(payloads[0])["message"], "");  // the event keeps the empty message
    EXPECT_EQ(nlohmann::json::parse(payloads[0])["count"], 5);
    EXPECT_EQ(nlohmann::json::parse(payloads[1])["count"], 5);  // changes accumulate in the record
    EXPECT_EQ(app.shared().status.lock()->message, "12 items indexed · Alt+Space to search");
}

TEST(PublishStatus, WithoutTrayItemStillEmitsAndFailedEmitsAreDropped) {
    auto [app, shell] = make_recording_app();
    publish_status(app, [](Status& s) { s.started = true; });
    EXPECT_TRUE(shell->menu_texts().empty());
    EXPECT_EQ(shell->status_payloads().size(), 1u);

    shell->fail_emits(true);
    publish_status(app, [](Status& s) { s.count = 3; });
    // The record keeps the change although its event was lost, so a later publish can still carry
    // it.
    EXPECT_EQ(app.shared().status.lock()->count, 3u);
    EXPECT_EQ(shell->status_payloads().size(), 1u);
}

TEST(ReportIndexProgress, PublishesOnlyAfterMoreThan250ms) {
    auto [app, shell] = make_recording_app();
    const auto t0 = std::chrono::steady_clock::now();
    ProgressThrottle throttle{t0};

    report_index_progress_at(throttle, app, 200, t0 + 100ms);   // in the first 250 ms
    report_index_progress_at(throttle, app, 400, t0 + 250ms);   // exactly 250 ms: nothing
    EXPECT_TRUE(shell->status_payloads().empty());
    // The two dropped calls must leave last_report at t0. Had the call at 250 ms moved it, this
    // one would come only 1 ns later and be dropped as well.
    report_index_progress_at(throttle, app, 600, t0 + 250ms + 1ns);
    ASSERT_EQ(shell->status_payloads().size(), 1u);
    EXPECT_EQ(throttle.last_report, t0 + 250ms + 1ns);

    // Takes a copy in one statement, so the lock is released before the next report needs it.
    const Status s = *app.shared().status.lock();
    EXPECT_EQ(s.indexed_so_far, 600u);
    EXPECT_EQ(s.message, "Indexing… 600 items");

    // The interval now runs from the published report at 250 ms + 1 ns, which makes this exactly
    // 250 ms and still too early; the call at 600 ms is about 350 ms after it and goes out.
    report_index_progress_at(throttle, app, 800, t0 + 500ms + 1ns);  // 250 ms after the last one
    EXPECT_EQ(shell->status_payloads().size(), 1u);
    report_index_progress_at(throttle, app, 12345, t0 + 600ms);
    EXPECT_EQ(shell->status_payloads().size(), 2u);
    EXPECT_EQ(app.shared().status.lock()->message, "Indexing… 12,345 items");

    // A clock that reads earlier than the last report counts as no time passed.
    report_index_progress_at(throttle, app, 13000, t0);
    EXPECT_EQ(shell->status_payloads().size(), 2u);
}

TEST(ReportIndexProgress, ChangesNoOtherField) {
    auto [app, shell] = make_recording_app();
    publish_status(app, [](Status& s) {
        s.started = true;
        s.indexing = true;
        s.count = 9;
        s.blocked = {"Documents"};
    });
    // A throttle left at its defaults lets the first report through at once, so no time has to be
    // passed in.
    ProgressThrottle throttle{};
    report_index_progress(throttle, app, 1000);
    Status expected;
    expected.started = true;
    expected.indexing = true;
    expected.count = 9;
    expected.blocked = {"Documents"};
    expected.indexed_so_far = 1000;
    expected.message = "Indexing… 1,000 items";
    // Comparing whole records catches a change to any compared field: count stays 9 while
    // indexed_so_far becomes 1000.
    EXPECT_EQ(*app.shared().status.lock(), expected);
}

TEST(LiveUpdatesLimited, TheNoteEndsEveryLineWhileItHolds) {
    auto [app, shell] = make_recording_app();
    const std::string note = " · " + live_updates_limited_text();
    Status s;
    s.message = "12 items indexed · Alt+Space to search";
    set_live_updates_limited(s, true);
    EXPECT_EQ(s.message, "12 items indexed · Alt+Space to search" + note);
    set_live_updates_limited(s, true);  // said once
    EXPECT_EQ(s.message, "12 items indexed · Alt+Space to search" + note);
    // status_line adds the note to a line that is not stored yet; the stored message is still the
    // old one, as the next check shows.
    EXPECT_EQ(status_line(s, "Indexing…"), "Indexing…" + note);
    set_live_updates_limited(s, false);
    EXPECT_EQ(s.message, "12 items indexed · Alt+Space to search");
    EXPECT_EQ(status_line(s, "Indexing…"), "Indexing…");
    s.message.clear();  // before any other line: the note alone
    set_live_updates_limited(s, true);
    // With no text in front, the separator is left out too, and clearing the flag gives back an
    // empty message.
    EXPECT_EQ(s.message, live_updates_limited_text());
    set_live_updates_limited(s, false);
    EXPECT_EQ(s.message, "");
    // The JSON form has no key of its own for it.
    set_live_updates_limited(s, true);
    // Eight is also the number of keys of an empty status; readers learn of the limit through the
    // message text.
    EXPECT_EQ(nlohmann::json::parse(status_to_json(s).value()).size(), 8u);

    // The progress of a full scan says it too.
    publish_status(app, [](Status& st) { set_live_updates_limited(st, true); });
    ProgressThrottle throttle{};
    report_index_progress(throttle, app, 1000);
    EXPECT_EQ(app.shared().status.lock()->message, "Indexing… 1,000 items" + note);
}
