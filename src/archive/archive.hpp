// The archive in the output folder as a run holds it: its record
// (record.hpp) opened, made or rebuilt, names that never collide, what the
// run saved written into it, and the catalog written after every run.
#pragma once

#include <cstdint>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/article.hpp"
#include "archive/record.hpp"

/// The article's identity in the record: its Key, or the one its address gives.
std::string Key_of(const Article& article);

/// The archive of one run: the folder's record and the names given out in
/// this run. Shared by the download tasks.
struct Archive {
  std::string folder;       ///< the -p value up to its last separator ("" = current folder)
  std::string prefix;       ///< the rest of -p, put before every file name
  Record record;
  std::mutex mu;            ///< guards `reserved`
  std::map<std::string, std::string> reserved;  ///< Name_key(file) -> key, names given out in this run
  bool created = false;  ///< the record file was made by this run
  /// The folder holds images or media stored by earlier runs: a page saved
  /// without -img or -media is still pointed at those it shows.
  bool holds_images = false, holds_media = false;
  /// What this run makes beside the pages (-img, -media, -md): what -u
  /// looks for in a page it would otherwise leave be.
  bool wants_images = false, wants_media = false, wants_markdown = false;
  /// -pdf with a browser to print with: a PDF beside each page, made after
  /// the downloads from the pages noted in `finished`.
  bool wants_pdf = false;
  /// The pages (file inside the folder, title) this run saved whole or found
  /// lacking their PDF, in the order they were noted; guarded by `mu`.
  std::vector<std::pair<std::string, std::string>> finished;
};

/// Opens the record of the folder that path prefix `path` saves into and
/// holds it for this run. A missing record is made (imported from the
/// JSON record of earlier versions, or rebuilt from the pages there); a
/// damaged one is moved aside, never deleted, and rebuilt; each is said on
/// stderr. False when another run holds the folder: said on stderr, and
/// nothing was touched.
bool Open_archive(Archive& archive, const std::string& path);

/// Opens the record of the folder that path prefix `path` names for a
/// command that reads the archive (-find, -epub): an existing record as it
/// is, or the JSON record of an earlier version imported the way a download
/// imports it. False when there is no archive, another run holds it or it
/// cannot be read, said on stderr as what stops `doing` (such as "查找").
bool Open_archive_to_read(Archive& archive, const std::string& path, std::string_view doing);

/// Whether a file the pages name ("images/<file>", "media/<file>") is
/// stored in the folder and sound.
bool Is_stored_file(Archive& archive, const std::string& file);

/// The path of an entry's .md, beside its page.
std::string Markdown_path(Archive& archive, const ArchiveEntry& entry);

/// The path of the PDF beside a page (its file inside the folder).
std::string Pdf_path(Archive& archive, const std::string& file);

/// Under -pdf, notes a whole page for the PDFs made after the downloads
/// (once however often it is noted).
void Note_finished_page(Archive& archive, const std::string& file, const std::string& title);

/// The file name (inside the folder) the article is saved under: its name in
/// the record, or a new one reserved for it now. Call it in the order names
/// should be given out.
std::string Reserve_name(Archive& archive, const Article& article);

/// The record's entry of the article, if it has one.
std::optional<ArchiveEntry> Recorded(Archive& archive, const Article& article);

/// The record's entry of an article as its list gives it: no file, not whole.
ArchiveEntry Listed_entry(const Article& article);

/// Records a whole save of the article under `file`; committed to disk
/// before it returns. Under -pdf the PDF of an earlier copy goes (it shows
/// what the page no longer is) and the page is noted for a new one.
void Record_saved(Archive& archive, const Article& article, const std::string& file);

/// Marks the article's recorded file as no longer whole.
void Record_failed(Archive& archive, const Article& article);

/// Notes that the platform has removed the article (first seen now).
void Record_removed(Archive& archive, const Article& article);

/// Lets go of the folder's record. A record this run made and left empty
/// (nothing was saved) is removed again, so a run that saved nothing
/// leaves no trace in the folder.
void Close_archive(Archive& archive);
