// -epub over archives the program saved: books that epubcheck accepts
// without a warning, chapters that lose none of the pages' text, the book
// of an album in the album's order, the same bytes from the same archive,
// and the cases that make no book.
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <thread>

#include <csignal>
#include <unistd.h>

#include <minizip/unzip.h>

#include "album.hpp"
#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

// One entry of a zip file as its central directory and its data say.
struct Zip_entry {
  std::string name, data;
  int method = -1;              // 0 stored, 8 deflated
  std::size_t extra = 0;        // the size of its extra field in the central directory
};

// The entries of a zip file, in the order the zip holds them.
std::vector<Zip_entry> zip_entries(const fs::path& book) {
  std::vector<Zip_entry> out;
  unzFile z = unzOpen64(book.string().c_str());
  if (!z) return out;
  for (int rc = unzGoToFirstFile(z); rc == UNZ_OK; rc = unzGoToNextFile(z)) {
    unz_file_info64 info;
    char name[512];
    if (unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    Zip_entry e{name, std::string(info.uncompressed_size, '\0'), int(info.compression_method), info.size_file_extra};
    if (unzOpenCurrentFile(z) == UNZ_OK) {
      if (unzReadCurrentFile(z, e.data.data(), unsigned(e.data.size())) != int(e.data.size())) e.data = "<unreadable>";
      if (unzCloseCurrentFile(z) != UNZ_OK) e.data = "<bad CRC>";
    }
    out.push_back(std::move(e));
  }
  unzClose(z);
  return out;
}

std::string entry(const std::vector<Zip_entry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name == name) return e.data;
  return {};
}

// epubcheck's verdict on the book: empty when it found no error and no
// warning, else what it said. Not run (and said) where it is not installed.
struct Check {
  bool ran = false;
  std::string problems;
};
Check epubcheck(const fs::path& book) {
  Check c;
  // Debian installs it as an executable jar, which runs only where the
  // system knows to hand jars to java: it is run with java.
  std::string exe;
  std::vector<std::string> args;
  if (const char* e = std::getenv("EPUBCHECK"); e && *e) {
    exe = e;
  } else if (fs::exists("/usr/share/java/epubcheck.jar") && fs::exists("/usr/bin/java")) {
    exe = "/usr/bin/java";
    args = {"-jar", "/usr/share/java/epubcheck.jar"};
  } else if (fs::exists("/usr/bin/epubcheck")) {
    exe = "/usr/bin/epubcheck";
  } else {
    return c;
  }
  c.ran = true;
  args.push_back("-q");
  args.push_back(book.string());
  const RunResult r = run_program(exe, args, {}, "", std::chrono::seconds(600));
  // -q prints only what it found: nothing at all for a clean book.
  const std::string said = r.out + r.err;
  if (r.exit_code != 0 || said.find("ERROR") != std::string::npos || said.find("WARNING") != std::string::npos ||
      said.find("FATAL") != std::string::npos)
    c.problems = said.empty() ? "exit status " + std::to_string(r.exit_code) : said;
  return c;
}

#define EXPECT_EPUBCHECK_CLEAN(book)                                                         \
  do {                                                                                       \
    const Check check_ = epubcheck(book);                                                    \
    if (!check_.ran) std::cerr << "epubcheck is not installed: the book was not checked\n"; \
    EXPECT_EQ(check_.problems, "") << (book);                                                \
  } while (0)

// The text a reader sees in the element with id js_content, every space
// left out (blocks and line breaks may give spaces in different places):
// tags, scripts and styles left out, entities decoded. `drop` names
// classes whose elements are left out too (what the book says in place of
// a picture or video).
std::string content_text(const std::string& doc, const std::vector<std::string>& drop = {}) {
  std::size_t at = doc.find("id=\"js_content\"");
  if (at == std::string::npos) return "<no content>";
  at = doc.find('>', at) + 1;
  std::string out;
  int depth = 1, dropping = 0;
  std::vector<bool> dropped;  // per open element: whether it started a drop
  while (at < doc.size() && depth > 0) {
    if (doc.compare(at, 4, "<!--") == 0) {
      const std::size_t end = doc.find("-->", at);
      at = end == std::string::npos ? doc.size() : end + 3;
      continue;
    }
    if (doc[at] == '<') {
      const std::size_t end = doc.find('>', at);
      if (end == std::string::npos) break;
      const std::string tag = doc.substr(at, end - at + 1);
      const bool closing = tag[1] == '/';
      const bool self = tag[tag.size() - 2] == '/';
      std::string name;
      for (std::size_t i = closing ? 2 : 1; i < tag.size() && std::isalnum(static_cast<unsigned char>(tag[i])); ++i)
        name += char(std::tolower(static_cast<unsigned char>(tag[i])));
      const bool is_void = name == "img" || name == "br" || name == "hr" || name == "meta" || name == "input";
      if (!closing && (name == "script" || name == "style")) {
        const std::size_t close = doc.find("</" + name, end);
        at = close == std::string::npos ? doc.size() : doc.find('>', close);
        at = at == std::string::npos ? doc.size() : at + 1;
        continue;
      }
      if (closing) {
        --depth;
        if (!dropped.empty()) {
          if (dropped.back()) --dropping;
          dropped.pop_back();
        }
      } else if (!self && !is_void) {
        ++depth;
        bool d = false;
        for (const auto& cls : drop) d = d || tag.find("class=\"" + cls + "\"") != std::string::npos;
        dropped.push_back(d);
        if (d) ++dropping;
      }
      at = end + 1;
      continue;
    }
    const std::size_t next = std::min(doc.find('<', at), doc.size());
    if (dropping == 0) out += doc.substr(at, next - at);
    at = next;
  }
  // Entities, then no ASCII space.
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '&') {
      const std::size_t semi = out.find(';', i);
      if (semi == std::string::npos || semi - i > 10) {
        text += out[i];
        continue;
      }
      const std::string name = out.substr(i + 1, semi - i - 1);
      static const std::map<std::string, std::string> named = {
          {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}, {"hellip", "…"}};
      if (named.count(name)) {
        text += named.at(name);
      } else if (!name.empty() && name[0] == '#') {
        const long cp = name[1] == 'x' ? std::stol(name.substr(2), nullptr, 16) : std::stol(name.substr(1));
        if (cp < 0x80) {
          text += char(cp);
        } else if (cp < 0x800) {
          text += char(0xC0 | (cp >> 6));
          text += char(0x80 | (cp & 0x3F));
        } else {
          text += char(0xE0 | (cp >> 12));
          text += char(0x80 | ((cp >> 6) & 0x3F));
          text += char(0x80 | (cp & 0x3F));
        }
      } else {
        text += "&" + name + ";";
      }
      i = semi;
    } else if (!std::isspace(static_cast<unsigned char>(out[i]))) {
      text += out[i];
    }
  }
  return text;
}

std::string xml_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The n-th chapter's entry (1 for the first).
std::string fmt_chapter(std::size_t n) {
  char name[64];
  std::snprintf(name, sizeof name, "OEBPS/text/c%05zu.xhtml", n);
  return name;
}

// The temporaries our runs write beside what they save: ".brenvale-<pid>-<n>.part".
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& f : files_in(dir))
    if (std::regex_match(f, std::regex("\\.brenvale-[0-9]+-[0-9]+\\.part"))) out.push_back(f);
  return out;
}

class EpubTest : public BrenvaleTest {
 protected:
  RunResult make_book(std::vector<std::string> extra = {}, Env env = {}) {
    std::vector<std::string> args = {"-epub"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, std::move(env));
  }
  // An account of `articles` saved with -img into out/ (pictures of every
  // kind, some not stored); returns the book's path.
  fs::path save_account(int articles) {
    platform::AccountOptions o;
    o.articles = articles;
    o.per_message = 1;
    o.page_size = 10;
    o.non_original_every = 0;
    o.article_bytes = 3000;
    o.image_host = server.host();
    fs::create_directories(dir / "out");
    platform::install_account(server, o);
    const RunResult saved = run({"-img", "-p", "out/", platform::history_link(server)});
    EXPECT_TRUE(saved.exit_code == 0 || saved.exit_code == 1) << saved.err;
    return dir / "out" / fs::u8path(std::string(platform::kAccountName) + ".epub");
  }
};

// The demo's account: six articles with pictures of every kind (some not
// stored), elected comments with replies, several list pages.
TEST_F(EpubTest, TheAccountsBookPassesEpubcheckAndIsTheSameBookTwice) {
  platform::AccountOptions o;
  o.articles = 6;
  o.per_message = 3;
  o.page_size = 2;
  o.non_original_every = 0;
  o.article_bytes = 6000;
  o.image_host = server.host();
  o.missing_images = true;
  fs::create_directories(dir / "out");
  platform::install_account(server, o);
  const RunResult saved = run({"-img", "-p", "out/", platform::history_link(server)});
  ASSERT_TRUE(saved.exit_code == 0 || saved.exit_code == 1) << saved.err;
  const std::size_t requests = server.requests().size();

  const RunResult r = make_book({"-p", "out/"});
  const fs::path book = dir / "out" / fs::u8path(std::string(platform::kAccountName) + ".epub");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "out/" + std::string(platform::kAccountName) + ".epub\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.requests().size(), requests);  // no request
  ASSERT_TRUE(fs::exists(book));
  EXPECT_EPUBCHECK_CLEAN(book);

  const auto entries = zip_entries(book);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, "mimetype");
  EXPECT_EQ(entries[0].data, "application/epub+zip");
  // Stored, as readers find it at a fixed place without inflating anything.
  EXPECT_EQ(entries[0].method, 0);
  EXPECT_EQ(entries[0].extra, 0u);
  {
    // The local header too: "mimetype" right after it, the content at byte 38.
    const std::string bytes = read_file(book);
    EXPECT_EQ(bytes.substr(30, 8 + 20), "mimetypeapplication/epub+zip");
  }
  const std::string opf = entry(entries, "OEBPS/content.opf");
  EXPECT_NE(opf.find("<dc:title>" + std::string(platform::kAccountName) + "</dc:title>"), std::string::npos) << opf;
  EXPECT_NE(opf.find("<dc:language>zh-CN</dc:language>"), std::string::npos);
  int chapters = 0, pictures = 0, comments = 0, links = 0;
  for (const auto& [name, data, method, extra] : entries) {
    if (name.rfind("OEBPS/images/", 0) == 0) ++pictures;
    if (name.rfind("OEBPS/text/", 0) != 0) continue;
    ++chapters;
    comments += count_of(data, "<p class=\"who\">");
    links += count_of(data, "class=\"picture\"");
    // Every picture shown is in the book.
    const std::regex img("<img src=\"\\.\\./(images/[^\"]+)\"");
    for (std::sregex_iterator it(data.begin(), data.end(), img), end; it != end; ++it)
      EXPECT_FALSE(entry(entries, "OEBPS/" + (*it)[1].str()).empty()) << (*it)[1].str();
  }
  // One chapter per whole article (a picture missing under -img leaves its article not whole).
  int whole = 0;
  bool read = false;
  const json record = read_record(dir / "out", &read);
  for (const auto& e : record.at("articles")) whole += e.at("whole").get<bool>();
  EXPECT_TRUE(read);
  EXPECT_GT(whole, 0) << record.dump();
  EXPECT_EQ(chapters, whole);
  EXPECT_GT(pictures, 0);
  EXPECT_GT(comments, 0);
  EXPECT_GT(links, 0);  // pictures not stored (or not EPUB's kinds) are links
  const std::string nav = entry(entries, "OEBPS/nav.xhtml");
  EXPECT_NE(nav.find("年</span>"), std::string::npos) << nav;
  EXPECT_NE(nav.find("月</span>"), std::string::npos) << nav;

  // Every chapter holds its page's text.
  std::vector<std::pair<std::string, std::string>> by_title;  // file -> page
  for (const auto& f : files_in(dir / "out"))
    if (f.ends_with(".html") && f != "index.html") by_title.emplace_back(f, read_file(dir / "out" / fs::u8path(f)));
  for (const auto& [name, data, method, extra] : entries) {
    if (name.rfind("OEBPS/text/", 0) != 0) continue;
    const std::string text = content_text(data, {"picture", "medium"});
    bool found = false;
    for (const auto& [file, page] : by_title) found = found || content_text(page) == text;
    EXPECT_TRUE(found) << name << "\n" << text;
  }

  // The same archive, the same bytes.
  const std::string first = read_file(book);
  const RunResult again = make_book({"-p", "out/"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(read_file(book) == first) << "the second book differs from the first";
  // No file of the build is left beside it.
  for (const auto& f : files_in(dir / "out")) EXPECT_EQ(f.find(".chapters"), std::string::npos) << f;
}

struct Construct {
  int mid;
  std::string title;
  std::string content;  // inside the content element
};

const std::vector<Construct> kConstructs = {
    {1, "嵌套列表", "<ul><li>一<ol start=\"3\"><li>甲</li><li>乙<ul><li>子</li></ul></li></ol></li><li>二</li>"
                    "<p>列表中的段落</p>散字</ul>"},
    {2, "表格", "<table><caption>说明</caption><thead><tr><th colspan=\"2\">表头</th></tr></thead><tr><td>一</td><td rowspan=\"x\">二"
                "<table><tr><td>内表</td></tr></table></td></tr></table>"
                "<p><span><section>段中的块</section>后文</span></p>"},
    {3, "代码", "<pre><code>int main() {</code><code>  return 0 &lt; 1;</code><code>}</code></pre>"
                "<p>行内 <code>a &amp;&amp; b</code> 与 <kbd>Ctrl</kbd></p>"},
    {4, "实体", "<p>&amp; &lt;tag&gt; &quot;引号&quot; &#x4E2D;&#25991; a&nbsp;b &hellip; 控制</p>"
                "<h2>小标题</h2><blockquote><p>引文<br>第二行</p></blockquote><hr>"},
    {5, "图片", "<p><img data-src=\"https://img.invalid/a.jpg\" alt=\"远方的图\"><img data-src=\"https://img.invalid/b.jpg\"><img src=\"images/nothere.jpg\" alt=\"\"></p>"
                "<p><a href=\"javascript:alert(1)\">脚本链接</a> <a href=\"https://mp.weixin.qq.com/s?a=1&amp;b=2 c\">"
                "正常<a href=\"https://x.invalid/\">嵌套</a>链接</a></p>"
                "<mpvoice name=\"一段语音\" voice_encode_fileid=\"v1\"></mpvoice>"
                "<iframe class=\"video_iframe\" data-src=\"https://v.qq.com/iframe/preview.html?vid=wxv_1\"></iframe>"
                "<svg><text>矢量字</text></svg><script>var hidden = 1;</script><style>p{}</style>"},
};

std::string construct_page(const Construct& c) {
  return "<html><head><meta property=\"og:title\" content=\"" + c.title +
         "\" /><meta name=\"author\" content=\"作者甲\" /></head><body><a href=\"javascript:void(0);\" id=\"js_name\">构造号</a>"
         "<div class=\"rich_media_content\" id=\"js_content\">" + c.content + "</div></body></html>";
}

// Pages holding each construct the converter knows, some malformed: the
// book passes epubcheck and each chapter holds exactly its page's text.
TEST_F(EpubTest, EveryConstructOfAPageIsWellFormedAndKeepsItsText) {
  json messages = json::array();
  for (const auto& c : kConstructs) messages.push_back(list_message(article_url(c.mid), c.title, 11, 1700000000 + c.mid * 86400));
  server.route("/s", [](const platform::Recorded& r) {
    const int mid = std::stoi(r.query.at("mid"));
    for (const auto& c : kConstructs)
      if (c.mid == mid) return body_reply(construct_page(c));
    return body_reply("<html>none</html>");
  });
  serve_list_pages({{"0", list_page(messages, long(messages.size()), 0)}});
  ASSERT_EQ(run({history_url()}).exit_code, 0);

  const RunResult r = make_book();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "构造号.epub\n");
  const fs::path book = dir / fs::u8path("构造号.epub");
  EXPECT_EPUBCHECK_CLEAN(book);
  const auto entries = zip_entries(book);
  ASSERT_FALSE(entries.empty());
  // Publication order: the oldest (mid 1) is the first chapter.
  for (std::size_t i = 0; i < kConstructs.size(); ++i) {
    const std::string chapter = entry(entries, fmt_chapter(i + 1));
    const Construct& c = kConstructs[i];
    SCOPED_TRACE(c.title);
    ASSERT_FALSE(chapter.empty());
    EXPECT_NE(chapter.find("<h1 class=\"title\">" + c.title + "</h1>"), std::string::npos) << chapter;
    EXPECT_NE(chapter.find("作者甲"), std::string::npos);
    EXPECT_EQ(content_text(chapter, {"picture", "medium"}), content_text(construct_page(c)));
  }
  const std::string pictures = entry(entries, fmt_chapter(5));
  EXPECT_NE(pictures.find("<a class=\"picture\" href=\"https://img.invalid/a.jpg\">[远方的图]</a>"), std::string::npos)
      << pictures;
  EXPECT_NE(pictures.find("<a class=\"picture\" href=\"https://img.invalid/b.jpg\">[图片]</a>"), std::string::npos)
      << pictures;
  EXPECT_EQ(pictures.find("<img"), std::string::npos);  // none stored: no picture that would not show
  EXPECT_EQ(pictures.find("javascript:"), std::string::npos);
  EXPECT_NE(pictures.find("语音：一段语音"), std::string::npos);
  EXPECT_NE(pictures.find("视频（"), std::string::npos);
}

// An archive that met an album: the whole book has a section for it, and
// `-epub 合集名` makes the album's book in the album's order.
TEST_F(EpubTest, AnAlbumsBookHoldsItsArticlesInItsOrder) {
  platform::AccountOptions o;
  o.articles = 8;
  o.per_message = 1;
  o.page_size = 10;
  o.article_bytes = 3000;
  o.non_original_every = 0;
  o.redirect_one = false;
  o.gzip_some = false;
  platform::AlbumOptions a;
  for (int n = 6; n >= 2; --n) a.members.push_back(n);  // oldest first
  platform::install_account(server, o);
  platform::install_albums(server, o, {a});
  ASSERT_EQ(run({platform::history_link(server)}).exit_code, 0);
  ASSERT_EQ(run({"-u", platform::album_link(server, a)}).exit_code, 0);

  const RunResult whole = make_book();
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
  const fs::path account_book = dir / fs::u8path(std::string(platform::kAccountName) + ".epub");
  EXPECT_EPUBCHECK_CLEAN(account_book);
  const std::string nav = entry(zip_entries(account_book), "OEBPS/nav.xhtml");
  EXPECT_NE(nav.find("<a href=\"albums.xhtml#a1\">" + a.title + "</a>"), std::string::npos) << nav;
  const std::string albums = entry(zip_entries(account_book), "OEBPS/albums.xhtml");
  EXPECT_NE(albums.find("<h2>" + a.title + "</h2>"), std::string::npos) << albums;

  const RunResult r = make_book({a.title});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, a.title + ".epub\n");
  const fs::path book = dir / fs::u8path(a.title + ".epub");
  EXPECT_EPUBCHECK_CLEAN(book);
  const auto entries = zip_entries(book);
  const auto articles = platform::account_articles(o);
  int chapters = 0;
  for (const auto& e : entries) chapters += e.name.rfind("OEBPS/text/", 0) == 0;
  ASSERT_EQ(chapters, int(a.members.size()));
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    const std::string chapter = entry(entries, fmt_chapter(i + 1));
    EXPECT_NE(chapter.find("<h1 class=\"title\">" + xml_escaped(articles[std::size_t(a.members[i])].title) + "</h1>"),
              std::string::npos)
        << i << chapter.substr(0, 600);
  }
}

// No book, exit status 2 and one line saying why.
TEST_F(EpubTest, NoBookWithoutWholeArticlesOrWhenTheArchiveIsHeld) {
  fs::create_directories(dir / "empty");
  const RunResult none = run({"-epub", "-p", "empty/"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(count_of(none.err, "\n"), 1) << none.err;
  EXPECT_NE(none.err.find("中没有存档"), std::string::npos) << none.err;
  EXPECT_EQ(files_in(dir / "empty"), std::vector<std::string>{});

  json messages = json::array({list_message(article_url(1), "仅有的一篇")});
  server.route("/s", [](const platform::Recorded&) {
    return body_reply(construct_page(Construct{1, "仅有的一篇", "<p>正文</p>"}));
  });
  serve_list_pages({{"0", list_page(messages, 1, 0)}});
  ASSERT_EQ(run({history_url()}).exit_code, 0);

  const RunResult no_album = run({"-epub", "没有的合集"});
  EXPECT_EQ(no_album.exit_code, 2);
  EXPECT_EQ(no_album.out, "");
  EXPECT_EQ(count_of(no_album.err, "\n"), 1) << no_album.err;
  EXPECT_NE(no_album.err.find("没有合集“没有的合集”"), std::string::npos) << no_album.err;

  if (!under_wine()) {
    // Linux file locks, which the Windows build does not see.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "brenvale-archive.db").string().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const RunResult busy = run({"-epub"});
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(busy.exit_code, 2);
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(count_of(busy.err, "\n"), 1) << busy.err;
    EXPECT_NE(busy.err.find("正被另一个运行中的 Brenvale 使用"), std::string::npos) << busy.err;
  }

  // The one article's page deleted: nothing whole is left.
  fs::remove(dir / fs::u8path("仅有的一篇.html"));
  const RunResult empty = run({"-epub"});
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(count_of(empty.err, "\n"), 1) << empty.err;
  EXPECT_NE(empty.err.find("没有完整保存的文章"), std::string::npos) << empty.err;
  for (const auto& f : files_in(dir)) EXPECT_FALSE(f.ends_with(".epub")) << f;
}

// Killed while it writes the book (kill -9, or Ctrl+C where a POSIX signal
// can be sent), -epub leaves the previous book as it was; what kill -9
// leaves behind, the next run removes, and only that.
TEST_F(EpubTest, AnInterruptedBookLeavesThePreviousOneAndItsTemporaryGoesNextRun) {
  const fs::path book = save_account(3);
  ASSERT_EQ(make_book({"-p", "out/"}).exit_code, 0);
  const std::string before = read_file(book);
  // Pictures large enough that writing the book takes a while.
  int grown = 0;
  for (const auto& f : files_in(dir / "out" / "images")) {
    std::ofstream(dir / "out" / "images" / f, std::ios::binary | std::ios::app) << std::string(60 << 20, 'p');
    ++grown;
  }
  ASSERT_GT(grown, 0);
  // Files of the user's that look a little like ours stay.
  const std::vector<std::string> users = {"笔记.epub.bak", ".brenvale-mine.part", "书.epub.chapters.txt"};
  for (const auto& f : users) std::ofstream(dir / "out" / fs::u8path(f)) << "mine";
  // The chapter spool an earlier version kept beside the book.
  std::ofstream(dir / "out" / fs::u8path(std::string(platform::kAccountName) + ".epub.chapters")) << "<html/>";

  RunOptions o;
  o.env = platform_env();
  o.cwd = dir.string();
  o.timeout = std::chrono::seconds(120);
  const bool posix_signals = std::getenv("BRENVALE_BIN") == nullptr;
  for (const int sig : {SIGINT, SIGKILL}) {
    if (sig == SIGINT && !posix_signals) continue;
    SCOPED_TRACE(sig);
    Spawned p(program_under_test().exe, program_under_test().with({"-epub", "-p", "out/"}), o);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (temporaries_in(dir / "out").empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(temporaries_in(dir / "out").empty()) << "the book was never begun";
    p.signal(sig);
    const RunResult r = p.finish();
    if (posix_signals) EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
    EXPECT_TRUE(read_file(book) == before) << "the previous book changed";
    // Ctrl+C removes the temporary at once; kill -9 cannot.
    EXPECT_EQ(temporaries_in(dir / "out").empty(), sig == SIGINT) << testing::PrintToString(files_in(dir / "out"));
  }

  const RunResult next = make_book({"-p", "out/"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(temporaries_in(dir / "out"), std::vector<std::string>{});
  for (const auto& f : files_in(dir / "out")) EXPECT_FALSE(f.ends_with(".epub.chapters")) << f;
  for (const auto& f : users) EXPECT_EQ(read_file(dir / "out" / fs::u8path(f)), "mine") << f;
  // The new pictures are in it, each as its file is (read in pieces).
  const auto entries = zip_entries(book);
  for (const auto& f : files_in(dir / "out" / "images")) {
    const std::string in_book = entry(entries, "OEBPS/images/" + f);
    if (!in_book.empty()) EXPECT_TRUE(in_book == read_file(dir / "out" / "images" / f)) << f;
  }
  EXPECT_FALSE(read_file(book) == before);
}

// A book that would need more zip entries than a zip without ZIP64 holds
// is not made: one line names -epub 合集名 as the way. The limit is moved
// down so that a small archive reaches it.
TEST_F(EpubTest, ABookPastTheZipLimitIsRefusedAndTheWayIsNamed) {
  const fs::path book = save_account(4);
  ASSERT_EQ(make_book({"-p", "out/"}).exit_code, 0);
  const std::string made = read_file(book);
  const std::size_t needed = zip_entries(book).size();
  int pictures = 0;
  for (const auto& e : zip_entries(book)) pictures += e.name.rfind("OEBPS/images/", 0) == 0;
  ASSERT_GT(pictures, 1);
  fs::remove(book);
  const struct {
    std::size_t limit;
    bool made;
  } cases[] = {
      {needed, true},
      {needed - 1, false},            // one picture too many: known once they are counted
      {needed - std::size_t(pictures), false},
      {3, false},                     // not even the chapters: refused before any is written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const RunResult r = make_book({"-p", "out/"}, {{"BRENVALE_EPUB_MAX_ENTRIES", std::to_string(c.limit)}});
    EXPECT_EQ(temporaries_in(dir / "out"), std::vector<std::string>{});
    if (c.made) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(read_file(book) == made) << "the book differs from the one made without the limit";
      fs::remove(book);
      continue;
    }
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count_of(r.err, "\n"), 1) << r.err;
    EXPECT_NE(r.err.find("-epub 合集名"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ZIP64"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(book));
  }
}

// -epub only reads the record: it makes the book from a record it cannot
// write. Where the book itself cannot be written, the line says that, not
// that the record cannot be read.
TEST_F(EpubTest, ARecordThatCannotBeWrittenStillGivesItsBook) {
  json messages = json::array({list_message(article_url(1), "仅有的一篇")});
  server.route("/s", [](const platform::Recorded&) {
    return body_reply(construct_page(Construct{1, "仅有的一篇", "<p>正文</p>"}));
  });
  serve_list_pages({{"0", list_page(messages, 1, 0)}});
  ASSERT_EQ(run({history_url()}).exit_code, 0);
  const fs::path db = dir / "brenvale-archive.db", book = dir / fs::u8path("构造号.epub");
  ASSERT_EQ(make_book().exit_code, 0);
  const std::string made = read_file(book);
  fs::remove(book);
  // Root writes whatever the mode says: the file (or folder) is made
  // immutable too, where the system allows it.
  const bool root = ::geteuid() == 0;
  auto lock = [&](const fs::path& p, bool on) {
    if (!on && root) std::system(("chattr -i '" + p.string() + "' 2>/dev/null").c_str());
    fs::permissions(p, on ? fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write : fs::perms::owner_write,
                    on ? fs::perm_options::remove : fs::perm_options::add);
    return !on || !root || std::system(("chattr +i '" + p.string() + "' 2>/dev/null").c_str()) == 0;
  };

  if (!lock(db, true)) {
    lock(db, false);
    GTEST_SKIP() << "a file that cannot be written cannot be made on this system";
  }
  const RunResult r = make_book();
  lock(db, false);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "构造号.epub\n");
  EXPECT_TRUE(read_file(book) == made) << "the book differs from the one of the writable record";
  fs::remove(book);

  if (!under_wine()) {
    // The folder cannot be written: nor can the book (SQLite cannot make
    // the files a WAL record's readers share there either).
    ASSERT_TRUE(lock(dir, true));
    const RunResult folder = make_book();
    lock(dir, false);
    EXPECT_EQ(folder.exit_code, 2);
    EXPECT_EQ(count_of(folder.err, "\n"), 1) << folder.err;
    EXPECT_NE(folder.err.find("电子书 构造号.epub 保存失败"), std::string::npos) << folder.err;
    EXPECT_EQ(folder.err.find("无法读取"), std::string::npos) << folder.err;
    EXPECT_FALSE(fs::exists(book));
  }
}

}  // namespace
}  // namespace e2e
