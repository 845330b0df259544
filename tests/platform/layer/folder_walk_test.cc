// Recursive listing and removal that never follow links.
#include "platform/folder_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testlib/scoped_drives.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

// Builds a small tree on D: with a read-only file and a link to a folder outside the drive. The
// file "keep" behind the link shows whether a walk went through it.
class FolderWalk : public ::testing::Test {
 protected:
  FolderWalk() : drives_(temp_.path(), "d") {
    const std::string d = drives_.folder('d');
    mkdir((d + "/rec").c_str(), 0777);
    mkdir((d + "/rec/2024").c_str(), 0777);
    mkdir((d + "/rec/2024/cam1").c_str(), 0777);
    test::WriteWholeFile(d + "/rec/2024/cam1/a.avi", "a");
    test::WriteWholeFile(d + "/rec/2024/cam1/ro.avi", "r");
    chmod((d + "/rec/2024/cam1/ro.avi").c_str(), 0444);
    test::WriteWholeFile(d + "/rec/top.txt", "t");
    outside_ = temp_.Sub("outside");
    mkdir(outside_.c_str(), 0777);
    test::WriteWholeFile(outside_ + "/keep", "k");
    symlink(outside_.c_str(), (d + "/rec/2024/link").c_str());
  }

  Platform* platform_ = Platform::Default();
  test::TempDir temp_;
  test::ScopedDrives drives_;
  std::string outside_;
};

TEST_F(FolderWalk, ListsDepthFirstWithoutEnteringLinks) {
  std::vector<TreeEntry> entries;
  ASSERT_TRUE(ListTree(platform_, "D:\\REC", &entries).ok());
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  // A folder comes before its contents, entries of one folder are sorted by name, and the root
  // itself is not listed. Paths start with the root as the caller spelled it, so REC stays in
  // capitals although the folder on disk is rec.
  EXPECT_EQ(paths,
            (std::vector<std::string>{
                "D:\\REC\\2024", "D:\\REC\\2024\\cam1",
                "D:\\REC\\2024\\cam1\\a.avi", "D:\\REC\\2024\\cam1\\ro.avi",
                "D:\\REC\\2024\\link", "D:\\REC\\top.txt"}));
  EXPECT_EQ(entries[4].data.attributes, kAttrReparsePoint);
  EXPECT_EQ(ListTree(platform_, "D:\\none", &entries).cause(),
            FileError::kBadPath);
}

TEST_F(FolderWalk, RemoveTreeRemovesLinksNotTheirTargets) {
  // A trailing backslash is accepted, and the read-only file does not stop the removal.
  ASSERT_TRUE(RemoveTree(platform_, "d:\\rec\\").ok());
  EXPECT_FALSE(platform_->FileExists("D:\\rec"));
  EXPECT_EQ(test::ReadWholeFile(outside_ + "/keep"), "k");
  EXPECT_TRUE(RemoveTree(platform_, "D:\\rec").ok());  // already gone
}

// Here the link is the root of the removal, not an entry found on the way.
TEST_F(FolderWalk, RemoveTreeGivenALinkRemovesTheLink) {
  ASSERT_TRUE(RemoveTree(platform_, "D:\\rec\\2024\\link").ok());
  EXPECT_FALSE(platform_->FileExists("D:\\rec\\2024\\link"));
  EXPECT_EQ(test::ReadWholeFile(outside_ + "/keep"), "k");
}

// Linux lets a name hold backslashes; joined into a Windows path, "..\x"
// names a file outside the folder being removed.
TEST_F(FolderWalk, RemoveTreeLeavesWhatABackslashNameWouldClimbTo) {
  const std::string d = drives_.folder('d');
  // This is a single Linux name. Joined to D:\rec\2024 it would read as D:\rec\top.txt, a file
  // that must survive.
  test::WriteWholeFile(d + "/rec/2024/..\\top.txt", "x");
  // The same with a folder two levels up: from cam1 the joined path would lead to D:\rec\kept.
  ASSERT_EQ(mkdir((d + "/rec/2024/cam1/..\\..\\kept").c_str(), 0777), 0);
  mkdir((d + "/rec/kept").c_str(), 0777);
  test::WriteWholeFile(d + "/rec/kept/k", "k");

  std::vector<TreeEntry> entries;
  ASSERT_TRUE(ListTree(platform_, "D:\\rec\\2024", &entries).ok());
  for (const auto& e : entries) EXPECT_EQ(e.path.find(".."), std::string::npos);
  // The result is not checked, as only the survival of the two files outside the folder matters
  // here.
  RemoveTree(platform_, "D:\\rec\\2024");
  EXPECT_EQ(test::ReadWholeFile(d + "/rec/top.txt"), "t");
  EXPECT_EQ(test::ReadWholeFile(d + "/rec/kept/k"), "k");
}

// No second separator is added after a backslash or a slash, and an empty folder leaves the name
// bare instead of turning it into a rooted path.
TEST(JoinFolder, AddsOneSeparator) {
  EXPECT_EQ(JoinFolder("D:\\rec", "a"), "D:\\rec\\a");
  EXPECT_EQ(JoinFolder("D:\\rec\\", "a"), "D:\\rec\\a");
  EXPECT_EQ(JoinFolder("/tmp/", "a"), "/tmp/a");
  EXPECT_EQ(JoinFolder("", "a"), "a");
}

}  // namespace
}  // namespace kez
