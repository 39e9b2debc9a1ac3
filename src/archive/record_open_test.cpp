#include "archive/record.hpp"
#include "archive/record_db.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class RecordTest : public ::testing::Test {
 public:
  fs::path dir;
  std::string path;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("brenvale-record-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "brenvale-archive.db").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  void write(const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

ArchiveEntry entry(std::string key, std::string file, std::int64_t date, bool whole = true) {
  ArchiveEntry e;
  e.Key = key;
  e.Url = "https://h/s?" + key;
  e.Title = "t-" + key;
  e.Date = date;
  e.File = std::move(file);
  e.Whole = whole;
  return e;
}

TEST_F(RecordTest, ARecordOfVersionOneGainsTheSearchTable) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE articles(key TEXT PRIMARY KEY NOT NULL, url TEXT NOT NULL,"
                           " title TEXT NOT NULL DEFAULT '', date_ms INTEGER NOT NULL DEFAULT 0, file TEXT,"
                           " name_key TEXT UNIQUE, comments INTEGER NOT NULL DEFAULT 0,"
                           " saved_at TEXT NOT NULL DEFAULT '', whole INTEGER NOT NULL DEFAULT 0,"
                           " removed_ms INTEGER NOT NULL DEFAULT 0);"
                           "CREATE INDEX articles_by_date ON articles(date_ms DESC, file);"
                           "CREATE TABLE images(key TEXT NOT NULL REFERENCES articles(key) ON DELETE CASCADE,"
                           " file TEXT NOT NULL, PRIMARY KEY(key, file)) WITHOUT ROWID;"
                           "CREATE TABLE walks(account TEXT PRIMARY KEY NOT NULL, top_key TEXT NOT NULL DEFAULT '',"
                           " resume_at INTEGER NOT NULL DEFAULT -1, complete INTEGER NOT NULL DEFAULT 0);"
                           "INSERT INTO articles(key, url, title, date_ms, file, name_key, whole)"
                           " VALUES('B/1/1', 'u', '旧标题', 5, '旧.html', '旧.html', 1);"
                           "PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    Record r;
    ASSERT_EQ(Record_open(r, path).status, RecordOpen::Opened);
    ASSERT_TRUE(Record_find(r, "B/1/1"));
    // Not searchable until its text is stored, then found.
    int hits = 0;
    auto count = [&](const ArchiveEntry&, std::string_view) { ++hits; };
    ASSERT_EQ(Record_search(r, "旧", count), "");
    EXPECT_EQ(hits, 0);
    std::size_t added = 0;
    const auto text_of = [](const ArchiveEntry&) -> std::optional<SearchText> {
      return SearchText{"B/1/1", "旧标题", "正文", "旧标题\n正文", ""};
    };
    ASSERT_EQ(Record_index_missing(r, text_of, added), "");
    EXPECT_EQ(added, 1u);
    ASSERT_EQ(Record_search(r, "旧", count), "");
    EXPECT_EQ(hits, 1);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), kRecordVersion);
  sqlite3_finalize(q);
  sqlite3_close(db);
}

// A record of version 3, as the version before albums left it: its articles
// stay, it gains the album tables, and an album's walk and places go in and
// come back across openings.
TEST_F(RecordTest, ARecordOfVersionThreeGainsTheAlbumsAndKeepsTheirWalks) {
  {
    Record r;
    ASSERT_EQ(Record_open(r, path).status, RecordOpen::Created);
    ASSERT_EQ(Record_put(r, entry("B/1/1", "一.html", 1000), "一.html"), "");
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE album_articles; DROP TABLE albums; PRAGMA user_version = 3;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  Album album{"77", "B", "四季", 1, false, "2650000009", "2", 12, "B/9/1"};
  {
    Record r;
    ASSERT_EQ(Record_open(r, path).status, RecordOpen::Opened);
    EXPECT_FALSE(Record_album(r, "77"));
    ArchiveEntry listed = entry("B/2/1", "", 2000, false);
    listed.File.clear();
    ASSERT_EQ(Record_put_album_walk(r, album, {listed, entry("B/1/1", "", 0, false)},
                                    {{"B/2/1", 13}, {"B/1/1", 12}}),
              "");
    // A later walk that does not know the title or a place keeps what was stored.
    Album again = album;
    again.Title.clear();
    again.Complete = true;
    ASSERT_EQ(Record_put_album_walk(r, again, {}, {{"B/1/1", 0}}), "");
  }
  Record r;
  ASSERT_EQ(Record_open(r, path).status, RecordOpen::Opened);
  const auto got = Record_album(r, "77");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Title, "四季");
  EXPECT_EQ(got->Newest_first, 1);
  EXPECT_TRUE(got->Complete);
  EXPECT_EQ(got->Resume_msgid, "2650000009");
  EXPECT_EQ(got->Resume_itemidx, "2");
  EXPECT_EQ(got->Resume_position, 12);
  EXPECT_EQ(got->Top_key, "B/9/1");
  // The saved article kept its file; the listed one is there without one.
  EXPECT_EQ(Record_find(r, "B/1/1")->File, "一.html");
  EXPECT_EQ(Record_find(r, "B/2/1")->File, "");
  EXPECT_TRUE(Record_album_has(r, "77", "B/2/1"));
  EXPECT_FALSE(Record_album_has(r, "78", "B/2/1"));
  std::vector<std::string> places;
  Record_each_album_place(r, [&](const std::string& key, const AlbumPlace& p) {
    places.push_back(key + " " + p.Album_title + " " + std::to_string(p.Position));
  });
  EXPECT_EQ(places, (std::vector<std::string>{"B/1/1 四季 12", "B/2/1 四季 13"}));
  std::vector<std::string> members;
  Record_each_of_album(r, "77", [&](const ArchiveEntry& e) { members.push_back(e.Key); });
  EXPECT_EQ(members, (std::vector<std::string>{"B/2/1", "B/1/1"}));
}

// A record of version 5 kept a link's __biz as written: rows of an account
// whose link wrote it percent-encoded come back under the one spelling, and
// two rows of one article become the one that holds more.
TEST_F(RecordTest, ARecordOfVersionFiveKeepsItsAccountsInOneSpelling) {
  const std::string enc = "MzA5%3D%3D", plain = "MzA5==";
  {
    Record r;
    ASSERT_EQ(Record_open(r, path).status, RecordOpen::Created);
    ArchiveEntry saved = entry(enc + "/1/1", "一.html", 1000);
    saved.Images = {"images/a.jpg"};
    ASSERT_EQ(Record_put(r, saved, "一.html"), "");
    // Article 2: saved under the one spelling, listed under the other.
    ASSERT_EQ(Record_put(r, entry(plain + "/2/1", "二.html", 2000), "二.html"), "");
    ASSERT_EQ(Record_put_listed(r, {entry(enc + "/2/1", "", 2000, false)}), "");
    // Article 3: the other way round, and its file not whole.
    ASSERT_EQ(Record_put(r, entry(enc + "/3/1", "三.html", 3000, false), "三.html"), "");
    ASSERT_EQ(Record_put_listed(r, {entry(plain + "/3/1", "", 3000, false)}), "");
    ASSERT_EQ(Record_put(r, entry("https://h/s/Ab%3D", "短.html", 4000), "短.html"), "");
    // Two walks of the account (the one spelled out reached the end), one
    // of another account; an album of the account.
    ASSERT_EQ(Record_put_walk(r, Walk{enc, enc + "/1/1", 0, 30, false}), "");
    ASSERT_EQ(Record_put_walk(r, Walk{plain, plain + "/2/1", 0, -1, true}), "");
    ASSERT_EQ(Record_put_walk(r, Walk{"QUI%3D", "QUI%3D/9/1", 4, 20, false}), "");
    Album album{"77", enc, "四季", 1, false, "", "", 0, enc + "/1/1"};
    ASSERT_EQ(Record_put_album_walk(r, album, {}, {{enc + "/1/1", 1}, {enc + "/2/1", 2}, {plain + "/2/1", 2}}), "");
    std::size_t added = 0;
    ASSERT_EQ(Record_index_missing(
                  r, [](const ArchiveEntry& e) { return std::optional<SearchText>(SearchText{e.Key, "t", "正文", "t\n正文", ""}); },
                  added),
              "");
    ASSERT_EQ(added, 3u);
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 5", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  {
    Record r;
    ASSERT_EQ(Record_open(r, path).status, RecordOpen::Opened);
    EXPECT_EQ(Record_find(r, plain + "/1/1")->File, "一.html");
    EXPECT_EQ(Record_find(r, plain + "/2/1")->File, "二.html");
    EXPECT_EQ(Record_find(r, plain + "/3/1")->File, "三.html");
    EXPECT_EQ(Record_name_owner(r, "三.html"), std::optional<std::string>(plain + "/3/1"));
    for (const char* n : {"/1/1", "/2/1", "/3/1"}) EXPECT_FALSE(Record_find(r, enc + n)) << n;
    EXPECT_TRUE(Record_find(r, "https://h/s/Ab%3D"));
    const auto walk = Record_walk(r, plain);
    ASSERT_TRUE(walk);
    EXPECT_TRUE(walk->Complete);
    EXPECT_EQ(walk->Top_key, plain + "/2/1");
    EXPECT_FALSE(Record_walk(r, enc));
    const auto other = Record_walk(r, "QUI=");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Top_key, "QUI=/9/1");
    EXPECT_EQ(other->Resume_at, 20);
    EXPECT_EQ(Record_album(r, "77")->Account, plain);
    EXPECT_EQ(Record_album(r, "77")->Top_key, plain + "/1/1");
    std::vector<std::string> members;
    Record_each_of_album(r, "77", [&](const ArchiveEntry& e) { members.push_back(e.Key); });
    EXPECT_EQ(members, (std::vector<std::string>{plain + "/2/1", plain + "/1/1"}));
    // The text stored under the old spelling is found under the new one.
    std::vector<std::string> hits;
    ASSERT_EQ(Record_search(r, "正文", [&](const ArchiveEntry& e, std::string_view) { hits.push_back(e.Key); }), "");
    EXPECT_EQ(hits, (std::vector<std::string>{"https://h/s/Ab%3D", plain + "/2/1", plain + "/1/1"}));
  }
  // The images went with their article, and every reference holds.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const auto one = [&](const char* sql) {
    sqlite3_stmt* q = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW &&
        sqlite3_column_text(q, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
    return out;
  };
  EXPECT_EQ(one("SELECT group_concat(key || ' ' || file) FROM images"), plain + "/1/1 images/a.jpg");
  EXPECT_EQ(one("SELECT count(*) FROM pragma_foreign_key_check"), "0");
  EXPECT_EQ(one("PRAGMA user_version"), std::to_string(kRecordVersion));
  sqlite3_close(db);
}

// Only a sound record says which version wrote it: one whose header or
// pages are damaged is damaged, whatever number stands at byte 60. Neither
// kind is changed, nor is a file made beside it.
TEST_F(RecordTest, OnlyASoundRecordOfANewerVersionIsOneAndNeitherIsTouched) {
  const struct {
    const char* name;
    std::int64_t version;  // user_version set first
    std::size_t at;        // where the bytes go; 0: noise from byte 100 on
    std::string bytes;
    RecordOpen want;
    const char* said;
  } cases[] = {
      {"a sound record of a newer version", 99, 0, "", RecordOpen::Failed, "更新版本"},
      {"noise in the pages", kRecordVersion, 0, "noise", RecordOpen::Corrupt, ""},
      {"noise in the pages of a newer version", 99, 0, "noise", RecordOpen::Corrupt, ""},
      {"a page size of 1000", 99, 16, std::string("\x03\xe8", 2), RecordOpen::Corrupt, "页大小 1000"},
      {"a page size of 256", 99, 16, std::string("\x01\x00", 2), RecordOpen::Corrupt, "页大小 256"},
      {"a file format of 3", 99, 18, std::string("\x02\x03", 2), RecordOpen::Corrupt, "文件格式版本 2/3"},
      {"a file format of 0", kRecordVersion, 18, std::string("\x00\x01", 2), RecordOpen::Corrupt, "文件格式版本 0/1"},
      {"payload fractions", 99, 21, std::string("\x41", 1), RecordOpen::Corrupt, "载荷比例 65/32/32"},
      {"a schema format of 9", 99, 44, std::string("\0\0\0\x09", 4), RecordOpen::Corrupt, "表结构格式 9"},
      {"a text encoding of 7", 99, 56, std::string("\0\0\0\x07", 4), RecordOpen::Corrupt, "文本编码 7"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
      Record r;
      ASSERT_EQ(Record_open(r, path).status, RecordOpen::Created);
      for (int i = 0; i < 100; ++i)
        Record_put(r, entry("B/" + std::to_string(i) + "/1", std::to_string(i) + ".html", i), std::to_string(i) + ".html");
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(c.version)).c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 4096u);
    if (c.bytes == "noise")
      for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
    else
      bytes.replace(c.at, c.bytes.size(), c.bytes);
    write(bytes);
    Record r;
    const RecordOpening o = Record_open(r, path);
    EXPECT_EQ(o.status, c.want) << c.name << ": " << o.problem;
    EXPECT_NE(o.problem.find(c.said), std::string::npos) << c.name << ": " << o.problem;
    EXPECT_EQ(o.problem.find('\n'), std::string::npos) << c.name << ": " << o.problem;
    EXPECT_FALSE(Record_is_open(r)) << c.name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << c.name;
  }
}

// A newer version's record is read without a lock: while that version
// runs on it, this one still says so (not that another run holds it).
TEST_F(RecordTest, ANewerVersionsRecordInUseIsNamedNewer) {
  {
    Record r;
    ASSERT_EQ(Record_open(r, path).status, RecordOpen::Created);
    ASSERT_EQ(Record_put(r, entry("B/1/1", "一.html", 1), "一.html"), "");
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  Record r;
  const RecordOpening o = Record_open(r, path);
  EXPECT_EQ(o.status, RecordOpen::Failed) << o.problem;
  EXPECT_NE(o.problem.find("记录版本 99"), std::string::npos) << o.problem;
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// A newer version's record is read through an address made of its path:
// one in a folder whose name holds characters that an address escapes is
// still read, by both ways of opening it.
TEST_F(RecordTest, ANewerVersionsRecordInAFolderOfOddNameIsRead) {
  const fs::path folder = dir / "a=b %41 #x ~y";
  fs::create_directories(folder);
  const std::string odd = (folder / "brenvale-archive.db").string();
  {
    Record r;
    ASSERT_EQ(Record_open(r, odd).status, RecordOpen::Created);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(odd.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  for (const bool to_read : {false, true}) {
    Record r;
    const RecordOpening o = to_read ? Record_open_to_read(r, odd) : Record_open(r, odd);
    EXPECT_EQ(o.status, RecordOpen::Failed) << to_read << ": " << o.problem;
    EXPECT_NE(o.problem.find("记录版本 99"), std::string::npos) << to_read << ": " << o.problem;
  }
}

TEST_F(RecordTest, OpeningWithoutCreateMakesNoFile) {
  Record r;
  EXPECT_EQ(Record_open(r, path, false).status, RecordOpen::Failed);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(RecordTest, KeepsWhatIsPutAcrossOpenings) {
  {
    Record r;
    ASSERT_EQ(Record_open(r, path).status, RecordOpen::Created);
    ArchiveEntry a = entry("B/1/1", "一.html", 1000);
    a.Images = {"images/a.jpg", "images/b.png"};
    a.Comments = 4;
    EXPECT_EQ(Record_put(r, a, "一.html"), "");
    EXPECT_EQ(Record_put(r, entry("B/2/1", "Two.html", 3000), "two.html"), "");
    EXPECT_EQ(Record_put(r, entry("B/3/1", "three.html", 2000, false), "three.html"), "");
    // A second article may never take a file another one has.
    EXPECT_NE(Record_put(r, entry("B/4/1", "TWO.html", 4000), "two.html"), "");
    EXPECT_EQ(Record_set_removed(r, entry("B/2/1", "", 0), 111), "");
    EXPECT_EQ(Record_set_removed(r, entry("B/2/1", "", 0), 222), "");  // the first sighting stays
    EXPECT_EQ(Record_set_removed(r, entry("B/5/1", "", 500), 333), "");  // never saved: no file
  }
  Record r;
  ASSERT_EQ(Record_open(r, path).status, RecordOpen::Opened);
  const auto a = Record_find(r, "B/1/1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->File, "一.html");
  EXPECT_EQ(a->Comments, 4);
  EXPECT_TRUE(a->Whole);
  EXPECT_EQ(Record_name_owner(r, "two.html"), std::optional<std::string>("B/2/1"));
  EXPECT_FALSE(Record_name_owner(r, "none.html"));
  EXPECT_FALSE(Record_find(r, "B/4/1"));
  EXPECT_EQ(Record_find(r, "B/2/1")->Removed, 111);
  EXPECT_EQ(Record_find(r, "B/5/1")->File, "");
  EXPECT_FALSE(Record_find(r, "B/5/1")->Whole);

  EXPECT_EQ(Record_set_not_whole(r, "B/1/1"), "");
  std::vector<std::string> order;
  Record_each_whole(r, [&](const ArchiveEntry& e) { order.push_back(e.Key); });
  EXPECT_EQ(order, (std::vector<std::string>{"B/2/1"}));
  EXPECT_EQ(Record_whole_count(r), 1);
}

// Tasks that save side by side share commits: every entry is on disk when
// its call returns, and one that breaks a rule fails alone, whichever
// commit it lands in.
TEST_F(RecordTest, EntriesPutSideBySideAreAllKeptAndAFailingOneAlone) {
  constexpr int kTasks = 10, kEach = 30;
  std::vector<std::vector<std::string>> results(kTasks);
  {
    Record r;
    ASSERT_EQ(Record_open(r, path).status, RecordOpen::Created);
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t)
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string key = "B/" + std::to_string(t) + "/" + std::to_string(i);
          // Task 3's entries want the files of task 2's: each fails.
          const std::string file = std::to_string(t == 3 ? 2 : t) + "-" + std::to_string(i) + ".html";
          ArchiveEntry e = entry(key, file, i);
          e.Images = {"images/" + key + ".jpg"};
          results[t].push_back(Record_put(r, e, file));
        }
      });
    for (auto& task : tasks) task.join();
  }
  Record r;
  ASSERT_EQ(Record_open(r, path).status, RecordOpen::Opened);
  int failed = 0;
  for (int t = 0; t < kTasks; ++t)
    for (int i = 0; i < kEach; ++i) {
      const std::string key = "B/" + std::to_string(t) + "/" + std::to_string(i);
      const auto found = Record_find(r, key);
      if (!results[t][i].empty()) {
        ++failed;
        EXPECT_FALSE(found) << key;
        continue;
      }
      ASSERT_TRUE(found) << key;
      EXPECT_EQ(found->File, std::to_string(t == 3 ? 2 : t) + "-" + std::to_string(i) + ".html");
      EXPECT_EQ(Record_name_owner(r, found->File), std::optional<std::string>(key));
    }
  // Tasks 2 and 3 raced for the same thirty files: each went to one of them.
  EXPECT_EQ(failed, kEach);
  EXPECT_EQ(Record_whole_count(r), (kTasks - 1) * kEach);
}

TEST_F(RecordTest, NewestFirstThenByFile) {
  Record r;
  ASSERT_EQ(Record_open(r, path).status, RecordOpen::Created);
  const std::size_t n = Record_put_all(r, {{entry("k1", "b.html", 5), "b.html"},
                                           {entry("k2", "a.html", 5), "a.html"},
                                           {entry("k3", "c.html", 9), "c.html"},
                                           {entry("k4", "A.html", 1), "a.html"}});  // name taken: left out
  EXPECT_EQ(n, 3u);
  std::vector<std::string> files;
  Record_each_whole(r, [&](const ArchiveEntry& e) { files.push_back(e.File); });
  EXPECT_EQ(files, (std::vector<std::string>{"c.html", "a.html", "b.html"}));
}

TEST_F(RecordTest, ASecondHolderIsRefusedAtOnce) {
  Record first;
  ASSERT_EQ(Record_open(first, path).status, RecordOpen::Created);
  Record second;
  const RecordOpening o = Record_open(second, path);
  EXPECT_EQ(o.status, RecordOpen::Busy) << o.problem;
  EXPECT_EQ(Record_put(first, entry("k", "k.html", 1), "k.html"), "");
}

TEST_F(RecordTest, FilesThatAreNoRecordOfOurs) {
  const struct {
    const char* name;
    std::function<void(RecordTest&)> make;
    RecordOpen want;
  } cases[] = {
      {"text", [](RecordTest& t) { t.write(std::string(5000, 'x')); }, RecordOpen::Corrupt},
      {"a cut-off database",
       [](RecordTest& t) {
         {
           Record r;
           Record_open(r, t.path);
           for (int i = 0; i < 200; ++i)
             Record_put(r, entry("k" + std::to_string(i), "f" + std::to_string(i) + ".html", i),
                        "f" + std::to_string(i) + ".html");
         }
         fs::resize_file(t.path, 4096 + 100);
       },
       RecordOpen::Corrupt},
      {"another program's tables",
       [](RecordTest& t) {
         sqlite3* db = nullptr;
         sqlite3_open(t.path.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE notes(x)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       RecordOpen::Corrupt},
      {"a newer version",
       [](RecordTest& t) {
         sqlite3* db = nullptr;
         sqlite3_open(t.path.c_str(), &db);
         sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       RecordOpen::Failed},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make(*this);
    const auto before = fs::file_size(path);
    Record r;
    const RecordOpening o = Record_open(r, path);
    EXPECT_EQ(o.status, c.want) << c.name << ": " << o.problem;
    EXPECT_FALSE(o.problem.empty()) << c.name;
    EXPECT_FALSE(Record_is_open(r)) << c.name;
    EXPECT_EQ(fs::file_size(path), before) << c.name;  // left as it was
  }
}

}  // namespace
