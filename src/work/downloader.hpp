// Download: the scheduler and the per-article task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "work/data_structure.hpp"
#include "work/request_profile.hpp"

/// A bounded queue of slots: put blocks while it holds `capacity` entries.
struct SlotQueue;

/// One article's task: slot, fetch, progress line, rewrites, comments,
/// images (-img), save.
void SingleDownload(Article article, const MainConf& conf, const CookieMap& cookies,
                    SlotQueue& t_queue, std::int64_t seq);

/// Downloads the first conf.Number articles (all when negative), at most
/// ten at a time, then prints the completion line.
void Download(const std::vector<Article>& articles, const MainConf& conf, const CookieMap& cookies);
