/*
 * Checks when the search window appears and hides, which window events are refused, and how the
 * program reads its start argument and exit requests. The handlers run against a recording shell,
 * so the tests compare lists of window operations and counts of shown events instead of looking at
 * a screen. The window tests share a fixture whose status already says started, because showing is
 * held back while the index has not started.
 */
#include <gtest/gtest.h>

#include "desktop/program.h"
#include "desktop/search_window.h"
#include "state/shared.h"
#include "testing/recording_shell.h"
#include "test_support.h"

using namespace nalvo;
using Ops = std::vector<std::string>;

namespace {

class SearchWindow : public ::testing::Test {
protected:
    SearchWindow() {
        std::tie(app, shell) = make_recording_app();
        app.shared().status.lock()->started = true;  // index start has succeeded
    }
    std::size_t shown_events() const { return shell->count_of("shown"); }
    AppHandle app;
    std::shared_ptr<RecordingShell> shell;
};

const Ops kShow = {"centre:search", "show:search", "focus:search"};

}  // namespace

TEST_F(SearchWindow, ShowCentresShowsFocusesAndEmitsShownEachTime) {
    show_search_window(app);
    EXPECT_EQ(shell->window_ops(), kShow);
    EXPECT_EQ(shown_events(), 1u);
    show_search_window(app);  // already visible: all again
    EXPECT_EQ(shell->window_ops().size(), 6u);
    EXPECT_EQ(shown_events(), 2u);
}

TEST_F(SearchWindow, ToggleTwiceFromHiddenEndsHidden) {
    toggle_search_window(app);
    toggle_search_window(app);
    // The first toggle finds the window hidden and adds the three show steps; the second finds it
    // visible and adds one hide. Hiding emits no shown event, so the count stays at 1.
    EXPECT_EQ(shell->window_ops(), (Ops{"centre:search", "show:search", "focus:search", "hide:search"}));
    EXPECT_EQ(shown_events(), 1u);
}

TEST_F(SearchWindow, ToggleShowsWhenTheVisibilityQuestionFails) {
    (void)shell->show_window("search");
    // Drops the set-up show from the record, so the comparison below sees only what the toggle
    // did.
    shell->clear();
    shell->fail_visibility(true);
    toggle_search_window(app);
    EXPECT_EQ(shell->window_ops(), kShow);
}

TEST_F(SearchWindow, NothingIsShownWhileTheIndexIsNotStarted) {
    app.shared().status.lock()->started = false;
    // Index start is tried again and fails: no data folder can be made.
    test::EnvGuard env;
    // No folder can be created under /proc, whatever the user's rights, so the start attempt
    // fails. The guard puts both variables back when the test ends.
    env.set("XDG_DATA_HOME", "/proc/nalvo-no-such-folder");
    env.set("TMPDIR", "/proc/nalvo-no-such-folder");
    show_search_window(app);
    toggle_search_window(app);
    on_second_instance(app, {"korvanti-nalvo"}, "/");
    EXPECT_TRUE(shell->window_ops().empty());
    EXPECT_EQ(shown_events(), 0u);
    EXPECT_FALSE(app.shared().status.lock()->started);
}

TEST_F(SearchWindow, WithoutTheWindowEveryOperationDoesNothing) {
    shell->set_windows({});
    show_search_window(app);
    toggle_search_window(app);
    EXPECT_TRUE(shell->window_ops().empty());
    EXPECT_EQ(shown_events(), 0u);
}

TEST_F(SearchWindow, CloseRequestsAreRefusedAndHideFocusLossHidesOnlyTheSearchWindow) {
    struct Case {
        // For focus loss the label must match exactly: another case or a trailing space means
        // nothing is hidden. A close request is refused for the other window too, and hides the
        // window it names.
        std::string label;
        WindowEvent::Kind kind;
        bool refused;
        Ops ops;
    };
    const std::vector<Case> cases = {
        {"search", WindowEvent::Kind::close_requested, true, {"hide:search"}},
        {"other", WindowEvent::Kind::close_requested, true, {"hide:other"}},
        {"search", WindowEvent::Kind::focus_lost, false, {"hide:search"}},
        {"Search", WindowEvent::Kind::focus_lost, false, {}},
        {"search ", WindowEvent::Kind::focus_lost, false, {}},
        {"search", WindowEvent::Kind::focus_gained, false, {}},
        {"search", WindowEvent::Kind::moved, false, {}},
        {"search", WindowEvent::Kind::destroyed, false, {}},
    };
    for (const auto& c : cases) {
        shell->clear();
        // Each row needs a fresh event, since the handler writes refused into it and a true from a
        // close would otherwise carry over.
        WindowEvent event;
        event.kind = c.kind;
        on_window_event(app, c.label, event);
        EXPECT_EQ(event.refused, c.refused) << c.label;
        EXPECT_EQ(shell->window_ops(), c.ops) << c.label;
    }
}

TEST(ProgramStart, TheBackgroundFlagIsTheExactWholeArgument) {
    using Args = std::vector<std::string>;
    const std::vector<std::pair<Args, bool>> cases = {
        {{"nalvo", "--background"}, true},
        {{"nalvo", "--x", "--background", "--y"}, true},
        {{"nalvo"}, false},
        {{"nalvo", "--Background"}, false},
        {{"nalvo", "-background"}, false},
        {{"nalvo", "--background=1"}, false},
        {{"nalvo", " --background"}, false},
        {{"--background"}, true},  // the program path counts too
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(background_flag(args), want) << ::testing::PrintToString(args);
}

// What counts is whether a code is present, not its value: 0 goes through just like 3, and a
// request without a code is refused.
TEST(ProgramStart, OnlyExitRequestsWithACodeGoThrough) {
    auto [app, shell] = make_recording_app();
    const std::vector<std::pair<std::optional<int>, bool>> cases = {
        {std::nullopt, true}, {0, false}, {3, false}, {kRestartExitCode, false}};
    for (const auto& [code, refused] : cases) {
        RunEvent event;
        event.kind = RunEvent::Kind::exit_requested;
        event.code = code;
        on_run_event(app, event);
        EXPECT_EQ(event.refused, refused);
    }
    RunEvent ready;
    on_run_event(app, ready);
    EXPECT_FALSE(ready.refused);
}
