/*
 * Checks the folder walk against real trees built in temporary folders, at two levels: walk_folder
 * with a single callback, and platform::walk_tree with a filter and a visit callback. The results
 * are compared with a hand-written set of paths, with a separate read_file_meta of the same entry,
 * or with a plain readdir walk that serves as the reference. Order counts as much as content: a
 * folder must come before what it holds, and listing on several threads must not change the
 * sequence. Failure paths are covered too, such as missing, locked and very deep folders.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "indexing/full_scan.h"
#include "platform/dir_walker.h"
#include "deep_tree.h"
#include "test_support.h"

using namespace nalvo;
namespace fs = std::filesystem;

namespace {

// The vector keeps the order and any duplicates; the map only serves lookups by path and would
// silently merge a repeated one.
struct Walked {
    std::vector<std::string> paths;  // relative to the start folder, in walk order
    std::map<std::string, FileMeta> meta;
};

// The extra 1 drops the slash after the start folder, so start must not end in a slash. If the
// walk yielded the start folder itself, substr would throw, since the offset would lie past the
// end of the path.
Walked walk(const std::string& start) {
    Walked w;
    walk_folder(start, [&](const std::string& path, const FileMeta& m) {
        const std::string rel = path.substr(start.size() + 1);
        w.paths.push_back(rel);
        w.meta[rel] = m;
    });
    return w;
}

// A missing path gives paths.size(), which is larger than any real position. Comparisons of order
// therefore mean something only once the set of paths has been checked.
std::size_t position(const Walked& w, const std::string& rel) {
    return static_cast<std::size_t>(std::find(w.paths.begin(), w.paths.end(), rel) - w.paths.begin());
}

}  // namespace

TEST(WalkFolder, YieldsKeptEntriesFoldersBeforeTheirContents) {
    test::TempDir dir;
    const std::string root = dir / "root";
    test::write_file(root + "/a.txt", "hello");
    test::write_file(root + "/sub/b.txt", "b");
    test::write_file(root + "/sub/deeper/c.md", "c");
    test::write_file(root + "/node_modules/lib/x.js");  // skipped name: nothing below is seen
    test::write_file(root + "/.hidden/y.txt");          // hidden
    test::write_file(root + "/.profile");
    test::write_file(root + "/~$report.docx");
    test::write_file(dir / "outside/z.txt");
    // Links to a folder, to a file and to nothing: none may be yielded, and outside/z.txt must not
    // be reached through the first.
    fs::create_symlink(dir / "outside", root + "/link-to-dir");
    fs::create_symlink(root + "/a.txt", root + "/link-to-file");
    fs::create_symlink(root + "/nothing", root + "/broken-link");

    const Walked w = walk(root);
    const std::set<std::string> got(w.paths.begin(), w.paths.end());
    EXPECT_EQ(got, (std::set<std::string>{"a.txt", "sub", "sub/b.txt", "sub/deeper", "sub/deeper/c.md"}));
    // The set hides repeats, so equal sizes show that no entry was yielded twice.
    EXPECT_EQ(w.paths.size(), got.size());
    // Siblings come in whatever order the filesystem lists them, so only parent before child can
    // be asserted.
    EXPECT_LT(position(w, "sub"), position(w, "sub/b.txt"));
    EXPECT_LT(position(w, "sub/deeper"), position(w, "sub/deeper/c.md"));
    // Depth first: the contents of sub come right after sub.
    EXPECT_LE(position(w, "sub/deeper") - position(w, "sub"), 2u);

    const FileMeta& a = w.meta.at("a.txt");
    EXPECT_EQ(a.attributes, 0u);
    EXPECT_EQ(a.size, 5u);
    const auto on_disk = read_file_meta(root + "/a.txt", false);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(a.last_write, on_disk->last_write);  // the same FILETIME as a single lstat
    EXPECT_EQ(w.meta.at("sub").attributes, FILE_ATTRIBUTE_DIRECTORY);
}

// Links are dropped below the start folder, but the start folder itself may be one. Paths keep the
// alias spelling, which the prefix cut in walk() relies on.
TEST(WalkFolder, FollowsAStartFolderThatIsALink) {
    test::TempDir dir;
    test::write_file(dir / "real/f.txt");
    fs::create_symlink(dir / "real", dir / "alias");
    EXPECT_EQ(walk(dir / "alias").paths, std::vector<std::string>{"f.txt"});
}

TEST(WalkFolder, PassesOverWhatCannotBeListed) {
    test::TempDir dir;
    // A start folder that does not exist gives an empty walk rather than an exception.
    EXPECT_TRUE(walk(dir / "missing").paths.empty());
    EXPECT_FALSE(platform::can_list_folder(dir / "missing"));
    test::write_file(dir / "file");
    EXPECT_FALSE(platform::can_list_folder(dir / "file"));
    EXPECT_TRUE(platform::can_list_folder(dir.path()));

    // Root can list a folder of mode 0, so the locked case would prove nothing. The checks above
    // have already run by then.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    test::write_file(dir / "root/locked/inner.txt");
    test::write_file(dir / "root/open.txt");
    ::chmod((dir / "root/locked").c_str(), 0);
    const Walked w = walk(dir / "root");
    // The locked folder itself is yielded; only its contents are missing.
    EXPECT_EQ(std::set<std::string>(w.paths.begin(), w.paths.end()), (std::set<std::string>{"locked", "open.txt"}));
    EXPECT_FALSE(platform::can_list_folder(dir / "root/locked"));
}

// The filter sees an entry as listed and can drop it before it is visited; the visit callback gets
// the metadata and decides whether a folder is entered. Refusing in the visit still leaves the
// folder itself among the visited paths.
TEST(WalkTree, OffersListingBeforeStatAndStaysOutOfRefusedFolders) {
    test::TempDir dir;
    test::write_file(dir / "keep/k.txt");
    test::write_file(dir / "stay-out/s.txt");
    test::write_file(dir / "drop.txt");
    std::mutex mu;  // the filter runs on the walker's threads
    std::set<std::string> offered;
    // Unlike offered, this is filled without the lock, so visit calls must not overlap.
    std::vector<std::string> visited;
    platform::walk_tree(
        dir.path(),
        [&](const platform::ListedEntry& e) {
            std::lock_guard lock(mu);
            offered.emplace(e.name);
            return e.name != "drop.txt";
        },
        [&](const std::string& path, const FileMeta&) {
            visited.push_back(path.substr(dir.path().size() + 1));
            return path.find("stay-out") == std::string::npos;
        });
    // The refused folder may have been listed ahead of the visit; its entries
    // are never passed on.
    offered.erase("s.txt");
    // drop.txt is here because the filter records a name before refusing it; it is absent from
    // visited.
    EXPECT_EQ(offered, (std::set<std::string>{"keep", "k.txt", "stay-out", "drop.txt"}));
    EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()),
              (std::set<std::string>{"keep", "keep/k.txt", "stay-out"}));
}

namespace {

// The iterator's own descriptor is counted as well, but equally in each reading, so it cancels out
// when two are compared.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

}  // namespace

TEST(WalkFolder, EntersFoldersBelowTheLongestPathTheSystemTakes) {
    test::TempDir dir;
    const std::string root = dir / "root";
    test::make_dir(root);
    const nalvo::fixtures::DeepTree deep(root);
    deep.write("deep.txt", "four");
    // Taken after the deep tree is built, so descriptors held by the fixture count in both
    // readings.
    const std::size_t before = open_descriptors();
    std::size_t during = 0;
    std::vector<std::string> folders;
    std::optional<FileMeta> file;
    walk_folder(root, [&](const std::string& path, const FileMeta& m) {
        if (m.attributes & FILE_ATTRIBUTE_DIRECTORY) folders.push_back(path);
        if (path == deep.path() + "/deep.txt") {
            file = m;
            // Read inside the callback at the deepest file, while the walk is still under way.
            during = open_descriptors();
        }
    });
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 4u);
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.back(), deep.path());
    // A few descriptors per listing thread, not one per level.
    EXPECT_LT(during, before + 32) << folders.size() << " levels";
}

namespace {

// The walk written plainly: one folder at a time with readdir, in its order.
void reference_walk(const std::string& folder, const std::function<bool(const std::string&)>& enter,
                    std::vector<std::string>& out) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    // The whole listing is read and the folder closed before descending, so recursion holds no
    // descriptor per level.
    std::vector<std::pair<std::string, unsigned char>> listed;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        listed.emplace_back(name, e->d_type);
    }
    ::closedir(d);
    for (const auto& [name, type] : listed) {
        // These two skips must match the filter used in the comparison below, or the sequences
        // differ. The type comes from d_type, so the filesystem has to fill it in.
        if (name[0] == '.' || type == DT_LNK) continue;
        const std::string path = folder + "/" + name;
        out.push_back(path);
        if (type == DT_DIR && enter(path)) reference_walk(path, enter, out);
    }
}

// A tree of many small folders, so that the walk lists them on several threads.
void make_wide_tree(const std::string& root) {
    // A fixed seed gives the same tree shape on each run.
    std::mt19937 rng(7);
    std::vector<std::string> folders{root};
    test::make_dir(root);
    for (int i = 0; i < 400; ++i) {
        // Any earlier folder can be the parent, which mixes depths and widths.
        const std::string parent = folders[rng() % folders.size()];
        const std::string folder = parent + "/f" + std::to_string(i);
        test::make_dir(folder);
        folders.push_back(folder);
        for (unsigned j = rng() % 12; j > 0; --j) test::write_file(folder + "/file" + std::to_string(j) + ".txt", "x");
        if (i % 17 == 0) test::write_file(folder + "/.hidden", "h");
        // The link points back up the tree, so a walk that followed it would loop.
        if (i % 23 == 0) fs::create_symlink(parent, folder + "/up");
    }
}

}  // namespace

TEST(WalkTree, ListsAheadInTheOrderOfAOneFolderAtATimeWalk) {
    test::TempDir dir;
    const std::string root = dir / "tree";
    make_wide_tree(root);
    const platform::WalkFilter filter = [](const platform::ListedEntry& e) {
        return !(e.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_REPARSE_POINT));
    };
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> enter;
    };
    // The second case looks at the last digit of the name: f12 is entered, f13 is yielded but not
    // entered.
    const Case cases[] = {
        {"every folder entered", [](const std::string&) { return true; }},
        {"folders with an odd number kept out",
         [](const std::string& p) { return (p.back() - '0') % 2 == 0; }},
        {"only the start folder's entries", [](const std::string&) { return false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> expected;
        reference_walk(root, c.enter, expected);
        std::vector<std::string> got;
        std::map<std::string, FileMeta> meta;
        // Thread timing varies between rounds; the order must not.
        for (int round = 0; round < 3; ++round) {
            got.clear();
            EXPECT_TRUE(platform::walk_tree(root, filter, [&](const std::string& path, const FileMeta& m) {
                got.push_back(path);
                meta[path] = m;
                // Only folders are put to enter, as in reference_walk; files return true.
                return !(m.attributes & FILE_ATTRIBUTE_DIRECTORY) || c.enter(path);
            }));
            ASSERT_EQ(got, expected);
        }
        // Metadata gathered during the walk must equal a separate read of each path.
        for (const auto& [path, m] : meta) {
            const auto on_disk = read_file_meta(path, false);
            ASSERT_TRUE(on_disk) << path;
            EXPECT_EQ(m.attributes, on_disk->attributes) << path;
            EXPECT_EQ(m.size, on_disk->size) << path;
            EXPECT_EQ(m.last_write, on_disk->last_write) << path;
        }
    }
}
