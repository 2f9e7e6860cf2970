/*
 * Checks which folders are indexed and what start_indexing sets up. The tests write user folder
 * settings under the fixture's home folder, then ask choose_roots for the result or start the
 * whole index on `app`. What start_indexing sets up before it returns is checked directly in
 * app.shared(). Scan results and live changes come later from background work, so they are polled
 * with `eventually` through the status message, the name index and the recorded shell calls.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <nlohmann/json.hpp>

#include "indexing/full_scan.h"
#include "indexing/index_start.h"
#include "testing/recording_shell.h"
#include "state/shared.h"
#include "service_fixture.h"
#include "test_support.h"
#include "text/path.h"

using namespace nalvo;
using namespace nalvo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OrderRoots, SortsDropsDuplicatesAndNestedFolders) {
    using V = std::vector<std::string>;
    // Pairs of input and wanted result. "/data/Desk/Docs" is dropped because "/data/Desk" covers
    // it, while "/data/Docs2" stays beside "/data/Docs": a shared prefix counts as nesting only up
    // to a separator. Trailing and doubled slashes make no different folder.
    const std::vector<std::pair<V, V>> cases = {
        {{"/home/ann/Desktop", "/home/ann/Documents", "/home/ann/Downloads"},
         {"/home/ann/Desktop", "/home/ann/Documents", "/home/ann/Downloads"}},
        {{"/srv/Desk", "/home/ann/Documents", "/home/ann/Downloads"},
         {"/home/ann/Documents", "/home/ann/Downloads", "/srv/Desk"}},
        {{"/data/Desk", "/data/Desk/Docs", "/home/ann/Downloads"}, {"/data/Desk", "/home/ann/Downloads"}},
        {{"/data/Same", "/data/Same/", "/data//Same"}, {"/data/Same"}},
        {{"/data/Docs2", "/data/Docs"}, {"/data/Docs", "/data/Docs2"}},
        // A backslash is part of a name: Docs\Work is no folder inside Docs.
        {{"/home/ann/Docs\\Work", "/home/ann/Docs"}, {"/home/ann/Docs", "/home/ann/Docs\\Work"}},
        {{"/home/ann/b", "/home/ann/a/x", "/home/ann/a"}, {"/home/ann/a", "/home/ann/b"}},
        {{"/home/ann/Z", "/home/ann/a"}, {"/home/ann/Z", "/home/ann/a"}},  // letter case matters
        {{}, {}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(order_roots(in), want) << ::testing::PrintToString(in);
}

class IndexStart : public ServiceFixture {};

TEST_F(IndexStart, DataFileAndBaseDepthFollowTheEnvironment) {
    // The order of these checks matters: asking for the path must not create the folder, whereas
    // user_data_dir does create it.
    EXPECT_EQ(index_db_path(), dir / "data/Korvanti Nalvo/index.sqlite");
    EXPECT_FALSE(fs::exists(dir / "data/Korvanti Nalvo"));
    EXPECT_EQ(user_data_dir(), dir / "data/Korvanti Nalvo");
    EXPECT_TRUE(fs::is_directory(dir / "data/Korvanti Nalvo"));
    EXPECT_EQ(profile_base_depth(), text::component_count(home));
    // With the variable unset, the path falls back to .local/share in the home folder.
    env.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(index_db_path(), home + "/.local/share/Korvanti Nalvo/index.sqlite");
}

TEST_F(IndexStart, ChoosesExistingFoldersFollowingLinks) {
    make_dir(home + "/Desktop/Docs");
    make_dir(dir / "elsewhere/Downloads");
    fs::create_symlink(dir / "elsewhere/Downloads", home + "/DL");
    user_dirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Desktop/Docs\"\n"
              "XDG_DOWNLOAD_DIR=\"$HOME/DL\"\n");
    // Docs is left out because it lies inside Desktop. The linked folder keeps the path of the
    // link, not that of its target, and "DL" sorts before "Desktop" because capital L comes before
    // small e in byte order.
    EXPECT_EQ(choose_roots(), (std::vector<std::string>{home + "/DL", home + "/Desktop"}));

    write_file(home + "/file-not-folder");
    fs::create_symlink(home + "/nowhere", home + "/broken");
    user_dirs("XDG_DESKTOP_DIR=\"$HOME/file-not-folder\"\nXDG_DOCUMENTS_DIR=\"$HOME/broken\"\n"
              "XDG_DOWNLOAD_DIR=\"$HOME/missing\"\n");
    // A plain file, a link to nothing and a missing path are each passed over, which leaves no
    // root at all.
    EXPECT_TRUE(choose_roots().empty());
}

TEST_F(IndexStart, ADisabledUserFolderIsNoRoot) {
    // xdg-user-dirs disables a folder by pointing it at the home folder: the
    // roots are then the other two folders, never the whole home folder.
    write_file(home + "/notes.txt");
    const char* keys[] = {"XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_DOWNLOAD_DIR"};
    const char* names[] = {"Desktop", "Documents", "Downloads"};
    for (const char* n : names) make_dir(home + "/" + n);
    // Each round disables one folder. With off = 1 the documents folder points at the home folder,
    // and the wanted roots are Desktop and Downloads. The names are already in sorted order, so
    // `want` needs no sorting.
    for (int off = 0; off < 3; ++off) {
        std::string text;
        std::vector<std::string> want;
        for (int i = 0; i < 3; ++i) {
            text += std::string(keys[i]) + "=\"$HOME/" + (i == off ? "" : names[i]) + "\"\n";
            if (i != off) want.push_back(home + "/" + names[i]);
        }
        user_dirs(text);
        EXPECT_EQ(choose_roots(), want) << text;
    }
}

namespace {
// Linux lists the process's threads as folders in /proc/self/task, with the thread's name in the
// file comm. The kernel keeps at most 15 characters of a name, so a longer one would never match.
// A thread that ends during the loop just can't be opened and is skipped.
bool thread_named(const std::string& name) {
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return false;
    bool found = false;
    while (auto* e = ::readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        if (std::getline(comm, n) && n == name) found = true;
    }
    ::closedir(d);
    return found;
}
}  // namespace

TEST_F(IndexStart, StartsOnceAndKeepsTheIndexCurrent) {
    const std::string docs = home + "/Documents";
    write_file(docs + "/plan.txt", "plan");
    write_file(home + "/Desktop/todo.md", "todo");
    make_dir(home + "/Downloads");
    make_dir(docs + "/sub");
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20);
    // Set back about twenty years after the folder was made, so the change of time further down
    // can't be mistaken for the original one.
    fs::last_write_time(docs + "/sub", long_ago);
    user_dirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
              "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");

    start_indexing(app);
    {
        // Copies the status in one statement, so the lock isn't held during the checks.
        const Status s = *app.shared().status.lock();
        EXPECT_TRUE(s.started);
    }
    EXPECT_TRUE(fs::exists(dir / "data/Korvanti Nalvo/index.sqlite"));
    EXPECT_TRUE(app.shared().watcher.lock()->get() != nullptr);
    EXPECT_TRUE(app.shared().command_sender.lock()->has_value());
    EXPECT_EQ(app.shared().name_index.lock()->value().base_depth, text::component_count(home));
    ASSERT_TRUE(eventually([&] { return status_message_is("3 items indexed · Alt+Space to search"); }, 10s));
    EXPECT_TRUE(thread_named("indexer"));
    const auto first = nlohmann::json::parse(shell->status_payloads().front());
    EXPECT_TRUE(first["started"]);
    // The first status goes out before the scan has found anything, hence started with a count of
    // 0.
    EXPECT_EQ(first["count"], 0);

    // A second call does nothing at all.
    const std::size_t published = shell->status_payloads().size();
    start_indexing(app);
    EXPECT_EQ(shell->status_payloads().size(), published);

    // Live changes reach the name index through the watcher and a change batch.
    write_file(docs + "/new-note.txt", "note");
    EXPECT_TRUE(eventually([&] { return names().count(docs + "/new-note.txt") == 1; }, 10s));
    EXPECT_TRUE(eventually([&] { return shell->count_of("index-changed") >= 1; }, 5s));
    fs::remove(docs + "/plan.txt");
    EXPECT_TRUE(eventually([&] { return names().count(docs + "/plan.txt") == 0; }, 10s));
    // The file may be there before the new folder is being watched, and it still has to be found.
    fs::create_directories(docs + "/project/src");
    write_file(docs + "/project/src/main.c", "int main;");
    EXPECT_TRUE(eventually([&] { return names().count(docs + "/project/src/main.c") == 1; }, 10s));
    fs::remove_all(docs + "/project");
    EXPECT_TRUE(eventually([&] { return names().count(docs + "/project") == 0; }, 10s));

    // A folder's own row follows the entries that appear in it.
    const auto stored_time = [&](const std::string& p) {
        auto index = app.shared().name_index.lock();
        for (const auto& e : (*index)->entries)
            if (e.path() == p) return e.mtime;
        return -1.0;
    };
    // Read before the file is added, since the new entry changes the folder's time.
    const double before = stored_time(docs + "/sub");
    write_file(docs + "/sub/added.txt");
    const double now = stored_mtime(read_file_meta(docs + "/sub", false)->last_write);
    // Makes sure the folder's time on disk really moved; otherwise the wait below could pass on
    // the old value.
    EXPECT_GT(now, before + 3600);
    // Exact equality is fair here because `now` went through stored_mtime, the same form as the
    // stored value.
    EXPECT_TRUE(eventually([&] { return stored_time(docs + "/sub") == now; }, 10s)) << stored_time(docs + "/sub");
    // The full set also shows that nothing of the removed project folder stayed behind, src and
    // main.c included.
    EXPECT_EQ(names(), (std::set<std::string>{docs + "/new-note.txt", docs + "/sub", docs + "/sub/added.txt",
                                              home + "/Desktop/todo.md"}));
}

TEST_F(IndexStart, OpenFailureIsShownAndTheNextCallTriesAgain) {
    // A file where a folder is needed makes the open fail whatever the user's rights are, even for
    // root.
    write_file(dir / "data", "a file where the data folder should be");
    start_indexing(app);
    {
        const Status s = *app.shared().status.lock();
        EXPECT_FALSE(s.started);
        // Only the beginning is compared; the rest of the message depends on the cause.
        EXPECT_EQ(s.message.rfind("Couldn't open the search index: ", 0), 0u) << s.message;
    }
    // The failed start leaves no name index and no command sender behind, so the second call
    // begins from the same state as the first.
    EXPECT_FALSE(app.shared().name_index.lock()->has_value());
    EXPECT_FALSE(app.shared().command_sender.lock()->has_value());

    fs::remove(dir / "data");
    start_indexing(app);
    EXPECT_TRUE(app.shared().status.lock()->started);
    // The failure text stays until the first full scan replaces it.
    ASSERT_TRUE(eventually([&] { return status_message_is("0 items indexed · Alt+Space to search"); }, 10s));
}
