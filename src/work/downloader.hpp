// Download: the scheduler and the per-article task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "work/data_structure.hpp"
#include "work/request_profile.hpp"

/// A bounded queue of slots: put blocks while it holds `capacity` entries.
struct SlotQueue;

struct Archive;

/// Spaces the starts of article page requests (-wait); shared by the tasks.
struct Pacer;

/// How one article's task ended.
enum class Outcome {
  Saved,    ///< the archive holds the article whole (saved now, or kept after the platform removed it)
  Failed,   ///< something of it was lost; said on stderr
  Refused,  ///< the platform answered with a verification page instead; said on stderr
};

/// One article's task: slot, fetch, progress line, rewrites, comments, save
/// under `name` (inside archive.folder), and its entry in the record when
/// the page was saved whole. A good copy on disk is never replaced by a
/// worse answer: an error status, a body cut short, a verification page, a
/// removal notice, a page that is no article where the copy is one, or a
/// page without its comments or images where the copy is whole.
Outcome SingleDownload(Article article, const MainConf& conf, const CookieMap& cookies,
                    SlotQueue& t_queue, std::int64_t seq, Archive& archive, const std::string& name,
                    Pacer& pacer);

/// Downloads the first conf.Number articles (all when negative; with -u
/// those the record holds are skipped), at most ten at a time, writes
/// index.html and articles.csv, then prints the counts line and the
/// completion line.
void Download(const std::vector<Article>& articles, const MainConf& conf, const CookieMap& cookies,
              Archive& archive);
