// The running service (index start with its watcher and indexer thread) on
// real folders: what a user does on disk is what the index shows, within a
// few batches.
#include <gtest/gtest.h>

#include "indexing/full_scan.h"
#include "indexing/index_start.h"
#include "service_fixture.h"
#include "testing/permissions.h"

using namespace nalvo;
using namespace nalvo::test;
namespace fs = std::filesystem;

namespace {

class LiveIndex : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        desktop = home + "/Desktop";
        docs = home + "/Documents";
        downloads = home + "/Downloads";
        for (const auto& r : {desktop, docs, downloads}) make_dir(r);
        user_dirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
                  "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    }

    // Starts the service and waits for its first full scan to end.
    void start() {
        start_indexing(app);
        ASSERT_TRUE(eventually([&] { return scans_ended() == 1; }, 10s));
    }
    // The full scans that ended so far.
    std::size_t scans_ended() {
        std::size_t n = 0;
        bool scanning = false;
        for (const auto& p : shell->status_payloads()) {
            const bool indexing = nlohmann::json::parse(p)["indexing"];
            n += scanning && !indexing;
            scanning = indexing;
        }
        return n;
    }
    // The paths of the name index below folder.
    std::set<std::string> names_below(const std::string& folder) {
        std::set<std::string> out;
        for (const auto& n : names())
            if (n.rfind(folder + "/", 0) == 0) out.insert(n);
        return out;
    }
    bool shows(const std::set<std::string>& want) {
        const auto all = names();
        return std::includes(all.begin(), all.end(), want.begin(), want.end());
    }
    bool shows_none_of(const std::set<std::string>& gone) {
        const auto all = names();
        for (const auto& g : gone)
            if (all.count(g)) return false;
        return true;
    }

    std::string desktop, docs, downloads;
};

}  // namespace

TEST_F(LiveIndex, AFolderMovedAsideAndMadeAgainLosesItsOldRows) {
    // Each folder is moved away (to another name, a hidden name, out of the
    // roots) and something of the same name made at once, in one batch of
    // the one-second window.
    window.real();
    write_file(docs + "/renamed/x.txt", "old");
    write_file(docs + "/hidden/x.txt", "old");
    write_file(docs + "/outside/sub/x.txt", "old");
    write_file(docs + "/to-file/x.txt", "old");
    make_dir(dir / "away");
    start();
    ASSERT_TRUE(shows({docs + "/renamed/x.txt", docs + "/hidden/x.txt", docs + "/outside/sub/x.txt",
                       docs + "/to-file/x.txt"}));

    fs::rename(docs + "/renamed", docs + "/renamed-new");
    make_dir(docs + "/renamed");
    fs::rename(docs + "/hidden", docs + "/.hidden");
    make_dir(docs + "/hidden");
    write_file(docs + "/hidden/y.txt");
    fs::rename(docs + "/outside", dir / "away/outside");
    make_dir(docs + "/outside/sub");
    fs::rename(docs + "/to-file", docs + "/.to-file");
    write_file(docs + "/to-file", "a file now");

    const std::set<std::string> ghosts = {docs + "/renamed/x.txt", docs + "/hidden/x.txt", docs + "/outside/sub/x.txt",
                                          docs + "/to-file/x.txt"};
    EXPECT_TRUE(eventually(
        [&] {
            return shows({docs + "/renamed-new/x.txt", docs + "/renamed", docs + "/hidden/y.txt",
                          docs + "/outside/sub", docs + "/to-file"}) &&
                   shows_none_of(ghosts);
        },
        10s));
    EXPECT_EQ(names_below(docs + "/renamed"), std::set<std::string>{});
    EXPECT_EQ(names_below(docs + "/hidden"), std::set<std::string>{docs + "/hidden/y.txt"});
    EXPECT_EQ(names_below(docs + "/outside"), std::set<std::string>{docs + "/outside/sub"});
    EXPECT_EQ(names_below(docs + "/to-file"), std::set<std::string>{});
}

TEST_F(LiveIndex, AFolderThatCouldNotBeReadIsTakenUpOnceItCanBe) {
    PermissionsBind permissions;
    if (!permissions.binds()) GTEST_SKIP() << "file permissions cannot be made to bind here";
    set_rescan_retry_delay(200ms);
    // A folder the watcher cannot read, and a root that neither the watcher
    // nor the first full scan can read.
    write_file(docs + "/locked/old.txt");
    write_file(desktop + "/d.txt");
    ::chmod((docs + "/locked").c_str(), 0);
    ::chmod(desktop.c_str(), 0);
    start();
    EXPECT_EQ(last_status()["message"], "Can't open Desktop yet");
    ASSERT_TRUE(shows({docs + "/locked"}));

    // Readable again: the folder through its parent's watch, the root through
    // the retry of the full scan, which watches every folder it lists.
    ::chmod((docs + "/locked").c_str(), 0755);
    ::chmod(desktop.c_str(), 0755);
    EXPECT_TRUE(eventually([&] { return shows({docs + "/locked/old.txt", desktop + "/d.txt"}); }, 10s));
    write_file(docs + "/locked/new.txt");
    write_file(desktop + "/new.txt");
    EXPECT_TRUE(eventually([&] { return shows({docs + "/locked/new.txt", desktop + "/new.txt"}); }, 10s));
    set_rescan_retry_delay(15s);
}

TEST_F(LiveIndex, ARootThatGoesAwayLosesItsRowsAndIsFollowedWhenMadeAgain) {
    write_file(downloads + "/d.txt");
    write_file(desktop + "/e.txt");
    start();
    ASSERT_TRUE(shows({downloads + "/d.txt", desktop + "/e.txt"}));

    // Deleted, and moved away.
    fs::remove_all(downloads);
    fs::rename(desktop, home + "/OldDesk");
    EXPECT_TRUE(eventually([&] { return shows_none_of({downloads + "/d.txt", desktop + "/e.txt"}); }, 10s));

    // Made again: what they hold is found, and followed from then on; what
    // changes in the moved folder is no longer taken for the root's.
    write_file(home + "/OldDesk/f.txt");
    write_file(downloads + "/early.txt");
    make_dir(desktop);
    write_file(downloads + "/new.txt");
    write_file(desktop + "/g.txt");
    EXPECT_TRUE(eventually([&] { return shows({downloads + "/early.txt", downloads + "/new.txt", desktop + "/g.txt"}); },
                           10s));
    EXPECT_EQ(names_below(desktop), std::set<std::string>{desktop + "/g.txt"});
}
