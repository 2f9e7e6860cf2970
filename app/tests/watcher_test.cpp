#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/fs_watcher.h"
#include "deep_tree.h"
#include "test_support.h"
#include "testing/permissions.h"
#include "text/name_rules.h"

using namespace nalvo;
using namespace nalvo::platform;
using namespace nalvo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Records every path the watcher reports.
class Recorder {
public:
    FsWatcher::Handler handler() {
        return [this](WatchResult r) {
            std::lock_guard lock(mutex_);
            if (!r) {
                ++errors_;
            } else if (r->kind == WatchKind::Rescan) {
                ++rescans_;
            } else if (r->kind == WatchKind::Limited) {
                ++limited_;
            } else if (r->kind == WatchKind::AllWatched) {
                ++all_watched_;
            } else {
                for (auto& p : r->paths) seen_.insert(p);
                for (auto& p : r->new_folders) appeared_.insert(p);
            }
            changed_.notify_all();
        };
    }
    // Waits until every path of want has been reported.
    bool saw(const std::set<std::string>& want, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& p : want)
                if (!seen_.count(p)) return false;
            return true;
        });
    }
    bool seen(const std::string& p) {
        std::lock_guard lock(mutex_);
        return seen_.count(p) != 0;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
        appeared_.clear();
    }
    // The folders reported as appeared (created or moved in).
    std::set<std::string> appeared() {
        std::lock_guard lock(mutex_);
        return appeared_;
    }
    int errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    int rescans() {
        std::lock_guard lock(mutex_);
        return rescans_;
    }
    int limited() {
        std::lock_guard lock(mutex_);
        return limited_;
    }
    int all_watched() {
        std::lock_guard lock(mutex_);
        return all_watched_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> seen_;
    std::set<std::string> appeared_;
    int errors_ = 0, rescans_ = 0, limited_ = 0, all_watched_ = 0;
};

}  // namespace

TEST(FsWatcher, ReportsChangesAnywhereBelowTheRoot) {
    TempDir dir;
    const std::string root = dir / "root";
    write_file(root + "/existing/old.txt", "old");
    write_file(root + "/doomed/inner/x.txt");
    write_file(dir / "outside/moved/deep/y.txt");
    Recorder rec;
    auto w = FsWatcher::create(rec.handler(), [](std::string_view name) { return !is_skipped_name(name); });
    ASSERT_TRUE(w) << w.error().text;
    ASSERT_TRUE(w.value()->watch(root));

    write_file(root + "/created.txt", "new");  // create
    EXPECT_TRUE(rec.saw({root + "/created.txt"}));
    rec.clear();
    write_file(root + "/existing/old.txt", "changed");  // modify, one level down
    EXPECT_TRUE(rec.saw({root + "/existing/old.txt"}));
    rec.clear();
    fs::remove(root + "/created.txt");  // delete
    EXPECT_TRUE(rec.saw({root + "/created.txt"}));
    rec.clear();
    fs::rename(root + "/existing/old.txt", root + "/existing/renamed.txt");  // rename
    EXPECT_TRUE(rec.saw({root + "/existing/old.txt", root + "/existing/renamed.txt", root + "/existing"}));
    rec.clear();

    // The folder whose entries change is reported with them.
    write_file(root + "/existing/second.txt");
    EXPECT_TRUE(rec.saw({root + "/existing/second.txt", root + "/existing"}));
    rec.clear();
    fs::remove(root + "/existing/second.txt");
    EXPECT_TRUE(rec.saw({root + "/existing/second.txt", root + "/existing"}));
    rec.clear();
    fs::rename(root + "/existing/renamed.txt", root + "/moved-up.txt");
    EXPECT_TRUE(rec.saw({root + "/existing/renamed.txt", root + "/existing", root + "/moved-up.txt", root}));
    rec.clear();

    // A folder moved in is reported with its contents, and is watched from then on.
    fs::rename(dir / "outside/moved", root + "/moved");
    EXPECT_TRUE(rec.saw({root + "/moved", root + "/moved/deep", root + "/moved/deep/y.txt"}));
    EXPECT_EQ(rec.appeared(), std::set<std::string>{root + "/moved"});
    write_file(root + "/moved/deep/z.txt");
    EXPECT_TRUE(rec.saw({root + "/moved/deep/z.txt"}));
    rec.clear();

    // A new folder is watched as it appears.
    make_dir(root + "/fresh");
    EXPECT_TRUE(rec.saw({root + "/fresh"}));
    EXPECT_EQ(rec.appeared(), std::set<std::string>{root + "/fresh"});
    write_file(root + "/fresh/in-fresh.txt");
    EXPECT_TRUE(rec.saw({root + "/fresh/in-fresh.txt"}));
    rec.clear();

    // A folder deleted with its tree.
    fs::remove_all(root + "/doomed");
    EXPECT_TRUE(rec.saw({root + "/doomed/inner/x.txt", root + "/doomed/inner", root + "/doomed"}));
    rec.clear();

    // A folder renamed inside the tree keeps being watched under its new name.
    fs::rename(root + "/fresh", root + "/renamed-dir");
    EXPECT_TRUE(rec.saw({root + "/fresh", root + "/renamed-dir", root + "/renamed-dir/in-fresh.txt"}));
    EXPECT_EQ(rec.appeared(), std::set<std::string>{root + "/renamed-dir"});
    write_file(root + "/renamed-dir/after.txt");
    EXPECT_TRUE(rec.saw({root + "/renamed-dir/after.txt"}));
    EXPECT_EQ(rec.errors(), 0);
}

TEST(FsWatcher, WatchesFoldersBelowTheLongestPathTheSystemTakes) {
    TempDir dir;
    const std::string root = dir / "root";
    make_dir(root);
    const nalvo::fixtures::DeepTree deep(root);
    Recorder rec;
    auto w = FsWatcher::create(rec.handler());
    ASSERT_TRUE(w);
    ASSERT_TRUE(w.value()->watch(root));
    deep.write("late.txt", "x");
    EXPECT_TRUE(rec.saw({deep.path() + "/late.txt"}));
    EXPECT_EQ(rec.errors(), 0);
}

TEST(FsWatcher, AFolderThatCouldNotBeReadIsWatchedOnceItCanBe) {
    PermissionsBind permissions;
    if (!permissions.binds()) GTEST_SKIP() << "file permissions cannot be made to bind here";
    TempDir dir;
    const std::string root = dir / "root";
    write_file(root + "/at-start/old.txt");
    write_file(root + "/at-start/sub/deeper.txt");
    ::chmod((root + "/at-start").c_str(), 0);
    Recorder rec;
    auto w = FsWatcher::create(rec.handler());
    ASSERT_TRUE(w);
    ASSERT_TRUE(w.value()->watch(root));
    // Moved in while it cannot be read: reported, but nothing in it is seen.
    write_file(dir / "outside/moved-in/m.txt");
    ::chmod((dir / "outside/moved-in").c_str(), 0200);
    fs::rename(dir / "outside/moved-in", root + "/moved-in");
    EXPECT_TRUE(rec.saw({root + "/moved-in"}));
    EXPECT_FALSE(rec.seen(root + "/moved-in/m.txt"));

    // Once they can be read, they are reported with what they hold, as folders
    // that appeared, and watched.
    for (const char* name : {"/at-start", "/moved-in"}) ::chmod((root + name).c_str(), 0755);
    EXPECT_TRUE(rec.saw({root + "/at-start", root + "/at-start/old.txt", root + "/at-start/sub",
                         root + "/at-start/sub/deeper.txt", root + "/moved-in", root + "/moved-in/m.txt"}));
    EXPECT_TRUE(eventually([&] { return rec.appeared().count(root + "/at-start") == 1; }, 5s));
    write_file(root + "/at-start/sub/new.txt");
    write_file(root + "/moved-in/new.txt");
    EXPECT_TRUE(rec.saw({root + "/at-start/sub/new.txt", root + "/moved-in/new.txt"}));
    EXPECT_EQ(rec.errors(), 0);
}

TEST(FsWatcher, WatchesTheListedFoldersThatHaveNoWatch) {
    PermissionsBind permissions;
    if (!permissions.binds()) GTEST_SKIP() << "file permissions cannot be made to bind here";
    TempDir dir;
    const std::string root = dir / "root";
    write_file(root + "/sub/old.txt");
    ::chmod(root.c_str(), 0);
    Recorder rec;
    auto w = FsWatcher::create(rec.handler());
    ASSERT_TRUE(w);
    EXPECT_FALSE(w.value()->watch(root));
    ::chmod(root.c_str(), 0755);  // no watch sees this
    w.value()->watch_listed({root, root + "/sub"});
    write_file(root + "/sub/new.txt");
    write_file(root + "/top.txt");
    EXPECT_TRUE(rec.saw({root + "/sub/new.txt", root + "/top.txt"}));
}

TEST(FsWatcher, ARootThatGoesAwayIsWatchedAgainOnceItIsMadeAgain) {
    TempDir dir;
    const std::string root = dir / "a/b/root";
    write_file(root + "/sub/x.txt");
    Recorder rec;
    auto w = FsWatcher::create(rec.handler());
    ASSERT_TRUE(w);
    ASSERT_TRUE(w.value()->watch(root));

    // Deleted with the folders above it: reported, then awaited at the
    // nearest folder that is left, and taken up whole once made again.
    fs::remove_all(dir / "a");
    EXPECT_TRUE(rec.saw({root}));
    rec.clear();
    make_dir(dir / "a/b");
    write_file(dir / "a/b/sibling.txt");
    make_dir(root + "/early");  // made before the watcher looks
    EXPECT_TRUE(rec.saw({root, root + "/early"}));
    EXPECT_EQ(rec.appeared().count(root), 1u);  // and early too, when the watch was in place before it
    EXPECT_FALSE(rec.seen(dir / "a/b/sibling.txt"));  // nothing above the root is reported
    write_file(root + "/early/y.txt");
    EXPECT_TRUE(rec.saw({root + "/early/y.txt"}));
    rec.clear();

    // Moved away: reported, and what happens in the moved folder is not
    // reported under the root's path.
    fs::rename(root, dir / "a/b/moved");
    EXPECT_TRUE(rec.saw({root}));
    write_file(dir / "a/b/moved/early/later.txt");
    make_dir(root);
    write_file(root + "/again.txt");
    EXPECT_TRUE(rec.saw({root, root + "/again.txt"}));
    EXPECT_FALSE(rec.seen(root + "/early/later.txt"));
    EXPECT_EQ(rec.errors(), 0);
}

TEST(FsWatcher, RefusedFoldersAreReportedButNotWatched) {
    TempDir dir;
    const std::string root = dir / "root";
    write_file(root + "/node_modules/pkg/a.js");
    Recorder rec;
    auto w = FsWatcher::create(rec.handler(), [](std::string_view name) { return !is_skipped_name(name); });
    ASSERT_TRUE(w);
    ASSERT_TRUE(w.value()->watch(root));
    write_file(root + "/node_modules/pkg/b.js");
    // Written after b.js, so by the time the marker is reported, a report for b.js would have been
    // due already.
    write_file(root + "/marker.txt");
    EXPECT_TRUE(rec.saw({root + "/marker.txt"}));
    EXPECT_FALSE(rec.seen(root + "/node_modules/pkg/b.js"));
}

TEST(FsWatcher, WatchOfAMissingFolderFailsAndALinkedRootIsFollowed) {
    TempDir dir;
    Recorder rec;
    auto w = FsWatcher::create(rec.handler());
    ASSERT_TRUE(w);
    // The failure concerns this folder only: the same watcher goes on to accept the linked root.
    EXPECT_FALSE(w.value()->watch(dir / "missing"));
    make_dir(dir / "real");
    fs::create_symlink(dir / "real", dir / "alias");
    ASSERT_TRUE(w.value()->watch(dir / "alias"));
    write_file(dir / "real/f.txt");
    // The change is made through the real folder but reported below the path that was given to
    // watch(), so callers can match it against their root.
    EXPECT_TRUE(rec.saw({dir / "alias/f.txt"}));
}

TEST(FsWatcher, ARefusedFolderAsksForRescansUntilAWatchIsFree) {
    TempDir dir;
    const std::string root = dir / "root";
    make_dir(root);
    Recorder rec;
    // Two watches at most, refused past that as the kernel refuses them.
    auto w = FsWatcher::create(rec.handler(), {}, WatchOptions{2, 100ms});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w.value()->watch(root));
    make_dir(root + "/first");
    EXPECT_TRUE(rec.saw({root + "/first"}));
    write_file(root + "/first/f.txt");
    EXPECT_TRUE(rec.saw({root + "/first/f.txt"}));
    EXPECT_EQ(rec.limited(), 0);
    EXPECT_EQ(rec.rescans(), 0);

    // The third folder is refused: it is still reported, live updates are
    // said to be limited once, and rescans come at the interval.
    make_dir(root + "/second");
    EXPECT_TRUE(rec.saw({root + "/second"}));
    EXPECT_TRUE(eventually([&] { return rec.rescans() >= 3; }, 5s));
    EXPECT_EQ(rec.limited(), 1);
    write_file(root + "/second/unseen.txt");
    write_file(root + "/marker.txt");
    EXPECT_TRUE(rec.saw({root + "/marker.txt"}));
    EXPECT_FALSE(rec.seen(root + "/second/unseen.txt"));

    // A watch becomes free: the refused folder is picked up at the next tick,
    // and the rescans stop.
    fs::remove_all(root + "/first");
    EXPECT_TRUE(eventually(
        [&] {
            write_file(root + "/second/probe.txt");
            return rec.saw({root + "/second/probe.txt"}, 50ms);
        },
        5s));
    std::this_thread::sleep_for(150ms);
    const int rescans = rec.rescans();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(rec.rescans(), rescans);
    EXPECT_EQ(rec.limited(), 1);
    EXPECT_EQ(rec.all_watched(), 1);  // said once every folder is watched again

    // Refused again after every folder was watched: said once more.
    make_dir(root + "/third");
    EXPECT_TRUE(eventually([&] { return rec.limited() == 2; }, 5s));
    EXPECT_EQ(rec.all_watched(), 1);
    EXPECT_TRUE(eventually([&] { return rec.rescans() > rescans; }, 5s));
    EXPECT_EQ(rec.errors(), 0);
}

TEST(FsWatcher, ARootRefusedForWantOfWatchesIsPickedUpLater) {
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b";
    write_file(a + "/sub/x.txt");
    make_dir(b);
    Recorder rec;
    auto w = FsWatcher::create(rec.handler(), {}, WatchOptions{2, 100ms});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w.value()->watch(a));   // a and a/sub
    EXPECT_FALSE(w.value()->watch(b));  // refused
    EXPECT_TRUE(eventually([&] { return rec.limited() == 1 && rec.rescans() >= 1; }, 5s));
    w.value()->set_max_watches(0);
    EXPECT_TRUE(eventually(
        [&] {
            write_file(b + "/probe.txt");
            return rec.saw({b + "/probe.txt"}, 50ms);
        },
        5s));
    EXPECT_TRUE(eventually([&] { return rec.all_watched() == 1; }, 5s));
}
