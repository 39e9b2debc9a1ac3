// The file operations as their callers rely on them, on either system: the
// Windows build runs these under wine. Names are Chinese so that a path that
// loses its UTF-8 on the way to the system shows.
#include "base/os.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

fs::path utf8_path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

class OsFiles : public ::testing::Test {
 protected:
  fs::path root;
  std::string dir;   // UTF-8, ending in '/'
  std::string page;  // a file in it

  void SetUp() override {
    root = fs::temp_directory_path() /
           ("brenvale-os-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root);
    fs::create_directories(root);
    dir = root.string() + "/";
    page = dir + "文章.html";
  }
  void TearDown() override { fs::remove_all(root); }

  std::vector<std::string> names() const {
    std::vector<std::string> n = Files_in_folder(dir);
    std::sort(n.begin(), n.end());
    return n;
  }

  std::string content(const std::string& path) const {
    std::string out;
    EXPECT_EQ(Read_whole_file(path, out), "") << path;
    return out;
  }
};

TEST_F(OsFiles, AWholeFileIsWrittenBesideAndReplacesTheOldOneOnlyAtCommit) {
  ASSERT_EQ(Save_whole_file(page, "旧的内容"), "");
  Whole_file file(page);
  ASSERT_EQ(file.Open(), "");
  ASSERT_EQ(file.Write("新的"), "");
  ASSERT_EQ(file.Write("内容"), "");
  // While it is written, the old file is whole and the new one is a
  // temporary that a later run recognises as one.
  const std::vector<std::string> during = names();
  ASSERT_EQ(during.size(), 2u);
  const std::string temporary = during[0] == "文章.html" ? during[1] : during[0];
  EXPECT_TRUE(Is_temporary_name(temporary)) << temporary;
  EXPECT_EQ(content(page), "旧的内容");

  ASSERT_EQ(file.Commit(), "");
  EXPECT_EQ(names(), std::vector<std::string>{"文章.html"});
  EXPECT_EQ(content(page), "新的内容");
}

TEST_F(OsFiles, AWriterDroppedBeforeCommitLeavesTheOldFileAndNoTemporary) {
  ASSERT_EQ(Save_whole_file(page, "旧的内容"), "");
  {
    Whole_file file(page);
    ASSERT_EQ(file.Open(), "");
    ASSERT_EQ(file.Write("写了一半"), "");
  }
  EXPECT_EQ(names(), std::vector<std::string>{"文章.html"});
  EXPECT_EQ(content(page), "旧的内容");
}

// What minizip does with the book: a header written, the data after it,
// then the header filled in by seeking back, and writing on at the end.
TEST_F(OsFiles, AWholeFileSeeksBackToFillInWhatItWroteEarlier) {
  Whole_file file(page);
  ASSERT_EQ(file.Open(), "");
  ASSERT_EQ(file.Write("head:????|"), "");
  ASSERT_EQ(file.Write(std::string(100000, 'd')), "");
  ASSERT_EQ(file.Seek(5), "");
  ASSERT_EQ(file.Write("1234"), "");
  ASSERT_EQ(file.Seek(10 + 100000), "");
  ASSERT_EQ(file.Write("|end"), "");
  ASSERT_EQ(file.Commit(), "");
  EXPECT_TRUE(content(page) == "head:1234|" + std::string(100000, 'd') + "|end");
}

TEST_F(OsFiles, ReadsAFileInPiecesUntilTheTakerStops) {
  for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(65536), std::size_t(65537), std::size_t(300000)}) {
    SCOPED_TRACE(size);
    std::string data(size, 'x');
    for (std::size_t i = 0; i < size; ++i) data[i] = char('a' + i % 26);
    ASSERT_EQ(Save_whole_file(page, data), "");
    std::string back;
    int pieces = 0;
    EXPECT_EQ(Read_file_pieces(page, [&](std::string_view piece) {
                EXPECT_LE(piece.size(), 65536u);
                back += piece;
                ++pieces;
                return std::string();
              }),
              "");
    EXPECT_TRUE(back == data);
    EXPECT_EQ(pieces, int((size + 65535) / 65536));
  }
  // The taker's reason stops the reading and comes back.
  int pieces = 0;
  EXPECT_EQ(Read_file_pieces(page, [&](std::string_view) { return ++pieces == 2 ? "够了" : ""; }), "够了");
  EXPECT_EQ(pieces, 2);
  EXPECT_NE(Read_file_pieces(dir + "没有.png", [](std::string_view) { return std::string(); }), "");
}

TEST_F(OsFiles, ASaveIntoAMissingFolderGivesTheReasonAndLeavesNothing) {
  EXPECT_NE(Save_whole_file(dir + "没有/文章.html", "x"), "");
  EXPECT_FALSE(Path_exists(dir + "没有"));
  EXPECT_TRUE(names().empty());
}

// A full disk stops the run; any other failure of a save is that save's alone.
TEST_F(OsFiles, OnlyAFullDiskIsTakenForOne) {
  const std::string missing_folder = Save_whole_file(dir + "没有/文章.html", "x");
  const struct {
    std::string why;
    bool full;
  } cases[] = {
      {std::strerror(ENOSPC), true},
      {std::string("保存 images/a.png 失败：") + std::strerror(ENOSPC), true},
      {missing_folder, false},
      {std::strerror(EACCES), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Says_disk_full(c.why), c.full) << c.why;
}

TEST(TemporaryName, OnlyTheShapeWholeFileGivesItsTemporaries) {
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {".brenvale-4242-0.part", true},
      {".brenvale-1-123456.part", true},
      {".brenvale-4242.part", false},
      {".brenvale--0.part", false},
      {".brenvale-4242-.part", false},
      {".brenvale-42a-0.part", false},
      {"x.brenvale-4242-0.part", false},
      {".brenvale-4242-0.part.html", false},
      {".brenvale-.part", false},
      {"文章.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Is_temporary_name(c.name), c.temporary) << c.name;
}

TEST_F(OsFiles, ReadsAFileWholeOrItsStart) {
  ASSERT_EQ(Save_whole_file(page, "0123456789"), "");
  std::string out = "left over";
  EXPECT_EQ(Read_file_start(page, out, 4), "");
  EXPECT_EQ(out, "0123");
  EXPECT_EQ(Read_file_start(page, out, 100), "");
  EXPECT_EQ(out, "0123456789");

  out = "left over";
  EXPECT_NE(Read_whole_file(dir + "没有.html", out), "");
  EXPECT_EQ(out, "");
}

TEST_F(OsFiles, FoldersAndFilesAreToldApartMadeRenamedAndRemoved) {
  const std::string folder = dir + "图片";
  ASSERT_EQ(Make_folder(folder), "");
  EXPECT_EQ(Make_folder(folder), "") << "a folder that is there already";
  ASSERT_EQ(Save_whole_file(page, "x"), "");
  EXPECT_NE(Make_folder(page), "") << "a file is in the way";

  EXPECT_TRUE(Path_exists(folder));
  EXPECT_FALSE(File_exists(folder));
  EXPECT_TRUE(File_exists(page));
  EXPECT_FALSE(Path_exists(dir + "没有"));
  EXPECT_EQ(names(), std::vector<std::string>{"文章.html"}) << "folders are not listed";

  EXPECT_EQ(Check_writable(page), "");
  EXPECT_NE(Check_writable(dir + "没有.html"), "");

  ASSERT_EQ(Rename_file(page, dir + "改名.html"), "");
  EXPECT_EQ(names(), std::vector<std::string>{"改名.html"});
  EXPECT_EQ(Remove_file(dir + "改名.html"), "");
  EXPECT_EQ(Remove_file(dir + "改名.html"), "") << "a file that is not there";
  EXPECT_TRUE(names().empty());
}

TEST_F(OsFiles, SetsAFilesModificationTime) {
  ASSERT_EQ(Save_whole_file(page, "x"), "");
  // Whole seconds: the C runtime on Windows reads times back to the second.
  for (const long long ms : {1714492800000LL, 946684800000LL}) {
    ASSERT_EQ(Set_file_time(page, ms), "");
    const auto set = std::chrono::file_clock::to_sys(fs::last_write_time(utf8_path(page)));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(set.time_since_epoch()).count(), ms);
  }
  EXPECT_NE(Set_file_time(dir + "没有.html", 0), "");
}

}  // namespace

TEST(WindowsCommandLine, QuotesWhatNeedsItAndDoublesBackslashesOnlyBeforeQuotes) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"a.exe", "--x=1"}, "a.exe --x=1"},
      {{"C:\\Program Files\\b.exe", ""}, "\"C:\\Program Files\\b.exe\" \"\""},
      {{"--user-data-dir=C:\\临时 文件夹\\"}, "\"--user-data-dir=C:\\临时 文件夹\\\\\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\\\"b c"}, "\"a\\\\\\\\\\\"b c\""},
      {{"C:\\a\\b"}, "C:\\a\\b"},
  };
  for (const auto& [args, line] : cases) EXPECT_EQ(Windows_command_line(args), line);
}
