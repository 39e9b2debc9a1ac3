#include "archive/archive.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/file_names.hpp"
#include "page/page_images.hpp"
#include "page/page_media.hpp"
#include "base/os.hpp"
#include "archive/rebuild.hpp"
#include "base/report.hpp"
#include "base/url.hpp"

namespace {

std::string now_utc_text() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(now - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string path_in(const Archive& a, std::string_view name) { return a.folder + std::string(name); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "YYYYmmdd-HHMMSS" of now (UTC), for names of files moved aside.
std::string now_stamp() {
  std::string t = now_utc_text();  // YYYY-MM-DDTHH:MM:SSZ
  std::string out;
  for (char c : t)
    if (c >= '0' && c <= '9') out += c;
  return out.substr(0, 8) + "-" + out.substr(8, 6);
}

// Moves a damaged or replaced file aside under a name that says why; the
// first free name of "<file>.<why>", "<file>.<why>.2", ...
std::string move_aside(const std::string& path, std::string_view why, std::string& moved_to) {
  for (int n = 1;; ++n) {
    moved_to = n == 1 ? fmt::format("{}.{}", path, why) : fmt::format("{}.{}.{}", path, why, n);
    if (!File_exists(moved_to)) break;
  }
  return Rename_file(path, moved_to);
}

// The entries with the name keys of their files, for Record_put_all.
std::vector<std::pair<ArchiveEntry, std::string>> keyed(std::vector<ArchiveEntry> entries) {
  std::vector<std::pair<ArchiveEntry, std::string>> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    std::string k = Name_key(e.File);
    out.emplace_back(std::move(e), std::move(k));
  }
  return out;
}

}  // namespace

std::string Key_of(const Article& article) { return article.Key.empty() ? Article_key(article.Url) : article.Key; }

namespace {

// Fills a new record from the JSON record of earlier versions, or from the
// pages in the folder; says on stderr what was found.
void fill_new_record(Archive& a, const std::string& damaged) {
  const std::string old_path = path_in(a, kOldRecordName);
  const std::string db_path = path_in(a, kRecordName);
  if (File_exists(old_path)) {
    std::string text;
    const std::string why = Read_whole_file(old_path, text);
    ParsedRecord parsed = why.empty() ? Parse_record(text) : ParsedRecord{false, why, {}};
    text.clear();
    text.shrink_to_fit();
    if (parsed.ok) {
      const std::size_t total = parsed.entries.size();
      const std::size_t n = Record_put_all(a.record, keyed(std::move(parsed.entries)));
      std::string moved;
      const std::string aside = move_aside(old_path, "imported", moved);
      Report_note(fmt::format("已把旧的存档记录 {} 导入 {}（{} 篇文章{}）{}", old_path, db_path, n,
                              n == total ? "" : fmt::format("，{} 篇因文件名冲突未导入", total - n),
                              aside.empty() ? fmt::format("，原文件已改名为 {}", moved)
                                            : fmt::format("；原文件未能改名（{}），下次不会再导入", aside)));
      return;
    }
    std::string moved;
    const std::string aside = move_aside(old_path, "unreadable", moved);
    std::vector<ArchiveEntry> rebuilt = Rebuild_from_pages(a.folder, a.prefix);
    const std::size_t n = Record_put_all(a.record, keyed(std::move(rebuilt)));
    Report_note(fmt::format("旧的存档记录 {} 无法读取（{}）{}；已从文件夹中的页面重建，找回 {} 篇文章", old_path,
                            parsed.problem, aside.empty() ? fmt::format("，已改名为 {}", moved) : std::string(), n));
    return;
  }
  std::vector<ArchiveEntry> rebuilt = Rebuild_from_pages(a.folder, a.prefix);
  if (rebuilt.empty() && damaged.empty()) return;
  const std::size_t n = Record_put_all(a.record, keyed(std::move(rebuilt)));
  if (damaged.empty())
    Report_note(fmt::format("存档记录 {} 不存在，已从文件夹中的页面重建，找回 {} 篇文章", db_path, n));
  else
    Report_note(fmt::format("{}；已从文件夹中的页面重建，找回 {} 篇文章", damaged, n));
}

// Removes the temporary files a killed run left (a killed -epub's book
// among them), and the chapter spool "<book>.epub.chapters" that -epub kept
// beside the book before it wrote chapters straight into the zip: in the
// folder and, unless `top_only`, in its images and media folders (a run
// that only reads writes nothing there, and lists no folder of a hundred
// thousand pictures). Only a run that holds the record may: no other run
// is writing there.
void remove_leftovers(const Archive& a, bool top_only = false) {
  const std::vector<std::string> all = {a.folder, a.folder + std::string(kImagesFolderName) + "/",
                                        a.folder + std::string(kMediaFolderName) + "/"};
  for (const std::string& folder : top_only ? std::vector<std::string>{a.folder} : all)
    for (const std::string& name : Files_in_folder(folder))
      if (Is_temporary_name(name) || (folder == a.folder && name.ends_with(".epub.chapters")))
        Remove_file(folder + name);
}

// Makes the folder and the folders above it that are missing, as
// `mkdir -p` does; empty when the folder is there, else the OS's reason.
std::string make_folders(const std::string& folder) {
  if (folder.empty() || Path_exists(folder)) return {};
  std::string why;
  for (std::size_t at = 0; (at = folder.find_first_of("/\\", at)) != std::string::npos; ++at) {
    // "/", "C:" and a share's "\\server" are no folders to make; whatever
    // fails on the way, the last reason is the one that counts.
    const std::string part = folder.substr(0, at);
    if (part.empty() || part.back() == ':' || part.back() == '/' || part.back() == '\\') continue;
    if (File_exists(part)) return fmt::format("{} 是一个文件，不是文件夹", part);
    if (!Path_exists(part)) why = Make_folder(part);
  }
  if (Path_exists(folder)) return {};
  return why.empty() ? std::string("无法创建") : why;
}

}  // namespace

bool Open_archive(Archive& a, const std::string& path) {
  a.folder = Pages_folder(path);
  a.prefix = path.substr(a.folder.size());
  // A folder named with -p that is not there yet is made, as `mkdir -p`
  // would; one that cannot be made stops the run before any request.
  if (std::string why = make_folders(a.folder); !why.empty()) {
    Report_loss(fmt::format("无法创建 -p 指定的文件夹 {}：{}。请先创建它再运行；本次运行未做任何下载", a.folder, why));
    return false;
  }
  a.holds_images = Path_exists(a.folder + std::string(kImagesFolderName));
  a.holds_media = Path_exists(a.folder + std::string(kMediaFolderName));
  const std::string db_path = path_in(a, kRecordName);
  // Something else in the record's place is nobody's to move.
  RecordOpening opening = Path_exists(db_path) && !File_exists(db_path)
                              ? RecordOpening{RecordOpen::Failed, "那里是一个文件夹，不是存档记录文件"}
                              : Record_open(a.record, db_path);
  std::string damaged;
  if (opening.status == RecordOpen::Corrupt) {
    // Kept for whoever wants to look into it; a new record takes its place.
    std::string moved;
    const std::string why = move_aside(db_path, "damaged-" + now_stamp(), moved);
    if (why.empty()) {
      for (const char* side : {"-wal", "-shm"})
        if (File_exists(db_path + side)) Rename_file(db_path + side, moved + side);
      damaged = fmt::format("存档记录 {} 已损坏（{}），已移到 {}", db_path, opening.problem, moved);
      opening = Record_open(a.record, db_path);
    } else {
      opening = {RecordOpen::Failed, fmt::format("已损坏（{}），且无法移开：{}", opening.problem, why)};
    }
  }
  switch (opening.status) {
    case RecordOpen::Busy:
      Report_loss(fmt::format("文件夹 {} 正被另一个运行中的 Brenvale 使用（存档记录 {} 已锁定）；本次运行未做任何改动",
                              a.folder.empty() ? "（当前文件夹）" : a.folder, db_path));
      return false;
    case RecordOpen::Failed:
    case RecordOpen::Corrupt:
      if (Path_exists(db_path)) {
        // Without its record the run could not keep its promises (a good
        // copy never replaced, names never taken from earlier articles, the
        // index of the whole archive): nothing is asked or written.
        Report_loss(fmt::format("存档记录 {} 无法打开：{}。为免覆盖已保存的文章，本次运行未做任何改动", db_path,
                                opening.problem));
        return false;
      }
      // No record could be made here (a folder deeper than SQLite's path
      // limit): the pages in the folder say what it holds, for this run only.
      Report_loss(fmt::format("存档记录 {} 无法打开：{}。本次保存的文章不会记入存档记录，目录（{}、{}）不更新", db_path,
                              opening.problem, kIndexName, kCsvName));
      Record_open_in_memory(a.record);
      Record_put_all(a.record, keyed(Rebuild_from_pages(a.folder, a.prefix)));
      return true;
    case RecordOpen::Created:
      a.created = true;
      remove_leftovers(a);
      fill_new_record(a, damaged);
      return true;
    case RecordOpen::Opened:
      remove_leftovers(a);
      return true;
  }
  return true;
}

bool Is_stored_file(Archive& a, const std::string& file) {
  const std::string media = std::string(kMediaFolderName) + "/";
  // A medium's file must also be one: an error page in its place is not.
  if (file.rfind(media, 0) == 0)
    return Medium_file_is_sound(path_in(a, file), Medium_kind_of_file(std::string_view(file).substr(media.size())));
  return File_exists(path_in(a, file));
}

std::string Markdown_path(Archive& a, const ArchiveEntry& e) {
  const std::string page = path_in(a, e.File);
  return page.substr(0, page.size() - 5) + ".md";
}

std::string Pdf_path(Archive& a, const std::string& file) {
  const std::string page = path_in(a, file);
  return page.substr(0, page.size() - 5) + ".pdf";
}

void Note_finished_page(Archive& a, const std::string& file, const std::string& title) {
  if (!a.wants_pdf) return;
  std::lock_guard lock(a.mu);
  for (const auto& noted : a.finished)
    if (noted.first == file) return;
  a.finished.emplace_back(file, title);
}

std::optional<ArchiveEntry> Recorded(Archive& a, const Article& article) {
  return Record_find(a.record, Key_of(article));
}

std::string Reserve_name(Archive& a, const Article& article) {
  const std::string key = Key_of(article);
  if (auto e = Record_find(a.record, key); e && !e->File.empty()) return e->File;
  std::lock_guard lock(a.mu);
  const std::string name = Choose_name(a.prefix, article.Name, article.Date, [&](const std::string& n) {
    const std::string k = Name_key(n);
    if (k == Name_key(kIndexName)) return true;  // the folder's own page
    if (auto r = a.reserved.find(k); r != a.reserved.end()) return r->second != key;
    const auto owner = Record_name_owner(a.record, k);
    return owner && *owner != key;
  });
  a.reserved[Name_key(name)] = key;
  return name;
}

namespace {
void record_write(Archive& a, const std::string& why) {
  if (why.empty()) return;
  if (Record_says_full(why)) {
    // Said once at the end of the run, with what was saved.
    Note_full_disk(why);
    return;
  }
  std::lock_guard lock(a.mu);
  if (!a.record.write_failed)
    Report_loss(fmt::format("存档记录写入失败：{}：{}。下次运行将无法认出这些文章", a.record.path, why));
  a.record.write_failed = true;
}
}  // namespace

ArchiveEntry Listed_entry(const Article& article) {
  ArchiveEntry e;
  e.Key = Key_of(article);
  e.Url = article.Url;
  e.Title = article.Title.empty() ? article.Name : article.Title;
  e.Date = article.Date;
  e.Whole = false;
  return e;
}

void Record_saved(Archive& a, const Article& article, const std::string& file) {
  ArchiveEntry e = Listed_entry(article);
  e.File = file;
  e.Comments = article.Comment_count;
  e.Images = article.Images;
  e.Media = article.Media;
  e.Saved_at = now_utc_text();
  e.Whole = true;
  if (a.wants_pdf) Remove_file(Pdf_path(a, file));
  record_write(a, Record_put(a.record, e, Name_key(file)));
  Note_finished_page(a, file, e.Title);
}

void Record_failed(Archive& a, const Article& article) {
  record_write(a, Record_set_not_whole(a.record, Key_of(article)));
}

void Record_removed(Archive& a, const Article& article) {
  const ArchiveEntry e = Listed_entry(article);
  record_write(a, Record_set_removed(a.record, e, now_ms()));
}

void Close_archive(Archive& a) {
  const bool drop = a.created && a.record.persistent && Record_keeps_nothing(a.record);
  Record_close(a.record);
  if (!drop) return;
  for (const char* side : {"", "-wal", "-shm"}) Remove_file(a.record.path + side);
}

namespace {
std::string folder_text(const std::string& folder) { return folder.empty() ? "当前文件夹" : "文件夹 " + folder + " "; }
}  // namespace

bool Open_archive_to_read(Archive& archive, const std::string& path, std::string_view doing) {
  const std::string folder = Pages_folder(path);
  const std::string db_path = folder + std::string(kRecordName);
  if (!File_exists(db_path)) {
    if (File_exists(folder + std::string(kOldRecordName))) return Open_archive(archive, path);
    Report_loss(fmt::format("{}中没有存档（找不到存档记录 {}），无从{}", folder_text(folder), db_path, doing));
    return false;
  }
  archive.folder = folder;
  RecordOpening opening = Record_open(archive.record, db_path, false);
  // Only reading: a record that cannot be written (a read-only file or
  // folder) is read as it is, and if even that fails, its reason is said.
  const bool read_only = opening.status == RecordOpen::Failed;
  if (read_only) opening = Record_open_to_read(archive.record, db_path);
  switch (opening.status) {
    case RecordOpen::Opened:
    case RecordOpen::Created:
      if (!read_only) remove_leftovers(archive, true);
      return true;
    case RecordOpen::Busy:
      Report_loss(fmt::format("{}正被另一个运行中的 Brenvale 使用（存档记录 {} 已锁定），请等它结束后再{}",
                              folder_text(folder), db_path, doing));
      return false;
    case RecordOpen::Corrupt:
    case RecordOpen::Failed:
      Report_loss(fmt::format("存档记录 {} 无法读取：{}", db_path, opening.problem));
      return false;
  }
  return false;
}
