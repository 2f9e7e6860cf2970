#include <gtest/gtest.h>

#include "main/full_scan.h"
#include "platform/dir_walker.h"
#include "test_support.h"

using namespace nalvo;
namespace fs = std::filesystem;

namespace {

struct Walked {
    std::vector<std::string> paths;  // relative to the start folder, in walk order
    std::map<std::string, FileMeta> meta;
};

Walked walk(const std::string& start) {
    Walked w;
    walk_folder(start, [&](const std::string& path, const FileMeta& m) {
        const std::string rel = path.substr(start.size() + 1);
        w.paths.push_back(rel);
        w.meta[rel] = m;
    });
    return w;
}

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
    fs::create_symlink(dir / "outside", root + "/link-to-dir");
    fs::create_symlink(root + "/a.txt", root + "/link-to-file");
    fs::create_symlink(root + "/nothing", root + "/broken-link");

    const Walked w = walk(root);
    const std::set<std::string> got(w.paths.begin(), w.paths.end());
    EXPECT_EQ(got, (std::set<std::string>{"a.txt", "sub", "sub/b.txt", "sub/deeper", "sub/deeper/c.md"}));
    EXPECT_EQ(w.paths.size(), got.size());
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

TEST(WalkFolder, FollowsAStartFolderThatIsALink) {
    test::TempDir dir;
    test::write_file(dir / "real/f.txt");
    fs::create_symlink(dir / "real", dir / "alias");
    EXPECT_EQ(walk(dir / "alias").paths, std::vector<std::string>{"f.txt"});
}

TEST(WalkFolder, PassesOverWhatCannotBeListed) {
    test::TempDir dir;
    EXPECT_TRUE(walk(dir / "missing").paths.empty());
    EXPECT_FALSE(platform::can_list_folder(dir / "missing"));
    test::write_file(dir / "file");
    EXPECT_FALSE(platform::can_list_folder(dir / "file"));
    EXPECT_TRUE(platform::can_list_folder(dir.path()));

    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    test::write_file(dir / "root/locked/inner.txt");
    test::write_file(dir / "root/open.txt");
    ::chmod((dir / "root/locked").c_str(), 0);
    const Walked w = walk(dir / "root");
    // The locked folder itself is yielded; only its contents are missing.
    EXPECT_EQ(std::set<std::string>(w.paths.begin(), w.paths.end()), (std::set<std::string>{"locked", "open.txt"}));
    EXPECT_FALSE(platform::can_list_folder(dir / "root/locked"));
}

TEST(WalkTree, OffersListingBeforeStatAndStaysOutOfRefusedFolders) {
    test::TempDir dir;
    test::write_file(dir / "keep/k.txt");
    test::write_file(dir / "stay-out/s.txt");
    test::write_file(dir / "drop.txt");
    std::vector<std::string> offered, visited;
    platform::walk_tree(
        dir.path(),
        [&](const platform::ListedEntry& e) {
            offered.emplace_back(e.name);
            return e.name != "drop.txt";
        },
        [&](const std::string& path, const FileMeta&) {
            visited.push_back(path.substr(dir.path().size() + 1));
            return path.find("stay-out") == std::string::npos;
        });
    EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()),
              (std::set<std::string>{"keep", "k.txt", "stay-out", "drop.txt"}));
    EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()),
              (std::set<std::string>{"keep", "keep/k.txt", "stay-out"}));
}
