// The two records every stage of a run passes along.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

/// A video or voice message stored under -media, as the record keeps it.
struct Stored_medium {
  std::string File;  ///< media/<file>, relative to the pages' folder
  std::string Kind;  ///< "video" or "voice"
  std::string Id;    ///< wxv_... or the voice's file id; empty when not known (read back from a page)
};

/// One article to download. Each download task gets its own copy.
struct Article {
  std::string Name;        ///< sanitised title, also the saved file's base name
  std::string Url;         ///< the article page's address
  std::int64_t Date = 0;   ///< publication time in milliseconds
  std::string Comment_id;  ///< comment thread id, filled by the comment step
  std::string Title;       ///< the title as listed, unsanitised, for the record and index
  int Comment_count = 0;   ///< elected comments inserted, set by the comment step
  std::vector<std::string> Images;  ///< stored images of the page under -img (images/<file>)
  std::vector<Stored_medium> Media;  ///< stored videos and voice messages of the page under -media
  std::int64_t Message = 0;  ///< position of its message: on its list page, then (after the walk) in the list
  /// Its identity in the record when its address does not carry it (a short
  /// article link): "__biz/mid/idx" as read from the page; empty = from Url.
  std::string Key;
  /// Fetched from its own link: no history session, so no comment request
  /// (the page gets the block for no comments).
  bool Sessionless = false;
};

/// The run configuration: one per run, shared by reference, never copied.
/// Nothing changes after the entry point but Url, once per link.
struct MainConf {
  std::int64_t Number = -1;
  std::string Path;
  std::int64_t Offset = 0;
  bool Offset_given = false;  ///< -off was on the command line (an explicit start for the walk)
  bool Original = true;
  std::string Url;
  bool Images = false;  ///< -img: store every image of a page beside the pages
  bool Update = false;  ///< -u: skip articles the record holds whose file is still there
  double Wait = 0;      ///< -wait: mean seconds between the starts of article requests; 0 = no pacing
  bool Wait_auto = false;  ///< -wait auto: the pace starts at the safe one and follows the platform's answers
  bool Markdown = false;  ///< -md: beside each saved page a Markdown file of the same name
  bool Media = false;     ///< -media: store every WeChat-hosted video and voice message beside the pages
  bool Pdf = false;       ///< -pdf: beside each saved page a PDF of the same name, printed by the user's browser
  std::string Link_file;  ///< -f: a text file of links, one per line, handled in turn
  bool Capture = false;   ///< -capture: the history link taken from the client's own request
  int Capture_port = 0;   ///< -capture PORT: the local proxy's port; 0 = one the system chooses
  bool Capture_system_proxy = false;  ///< -sysproxy: the system proxy points at the capture while it runs (Windows)
};

/// Cookie name -> value.
using CookieMap = std::map<std::string, std::string>;

/// A history link's session with the platform: the cookies its history page
/// set and the page token the comment requests carry. Filled from the
/// history page before any download task exists, read-only while tasks
/// run; a fresh link of the same account gives a new one. An article
/// fetched from its own link has none (an empty Session).
struct Session {
  CookieMap cookies;
  std::string token;  ///< the page's appmsg_token; empty when the page had none
};
