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

/// One article's task: slot, fetch, progress line, rewrites, comments, save
/// under `name` (inside archive.folder), and its entry in the record when
/// the page was saved whole.
void SingleDownload(Article article, const MainConf& conf, const CookieMap& cookies,
                    SlotQueue& t_queue, std::int64_t seq, Archive& archive, const std::string& name);

/// Downloads the first conf.Number articles (all when negative; with -u
/// those the record holds are skipped), at most ten at a time, writes the
/// record, index.html and articles.csv, then prints the counts line and the
/// completion line.
void Download(const std::vector<Article>& articles, const MainConf& conf, const CookieMap& cookies);
