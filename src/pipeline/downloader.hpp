// Download: the scheduler and the per-article task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/article.hpp"
#include "archive/record.hpp"
#include "net/http_client.hpp"
#include "pipeline/counts.hpp"

struct Archive;

/// Refusals of article requests in a row after which no new download starts.
inline constexpr int kRefusalsBeforeStop = 3;

// Article page requests started about `mean` seconds apart across the run,
// each gap drawn at random between half and one and a half times it, so
// they do not fall on a beat the platform could recognise.
// The same object stops new article requests once the platform has refused
// several in a row, across all the links of a run.
struct Pacer {
  explicit Pacer(double mean_seconds) : mean(mean_seconds) {}
  std::chrono::duration<double> mean{0};
  std::mutex mu;
  std::chrono::steady_clock::time_point next{};
  std::mt19937 rng{std::random_device{}()};
  std::atomic<int> refused_in_a_row{0};
  std::atomic<bool> stopped{false};  ///< no new article request starts
  std::atomic<int> not_started{0};   ///< articles left unrequested because of it

  /// Waits for this request's turn; returns early on Ctrl+C.
  void wait_turn();
};

/// How one article's task ended.
enum class Outcome {
  Saved,    ///< the archive holds the article whole (saved now, or kept after the platform removed it)
  Failed,   ///< something of it was lost; said on stderr
  Refused,  ///< the platform answered with a verification page instead; said on stderr
  Dropped,  ///< cut short by Ctrl+C: nothing saved or said, not counted (the run's end says it)
};

/// Downloads the articles (with -u those the record holds are skipped), at
/// most ten at a time; the caller has cut the list to -n. The counts add up
/// in `counts`. Each article's task: slot, fetch, progress line, rewrites,
/// comments, save, and its entry in the record when the page was saved
/// whole. A good copy on disk is never replaced by a worse answer: an error
/// status, a body cut short, a verification page, a removal notice, a page
/// that is no article where the copy is one, or a page without its comments
/// or images where the copy is whole.
void Download_articles(const std::vector<Article>& articles, const MainConf& conf, const Session& session,
                       Archive& archive, Run_counts& counts, Pacer& pacer);

/// What -u makes of a record entry.
enum class Copy_state {
  Settled,      ///< left be: whole, its file there with all it needs, or removed by the platform
  Needs_files,  ///< whole, but lacking images or a .md that can be made without its page
  Needs_page,   ///< its page is asked for again
};

/// The state of a record entry's saved copy for -u: the page's file, and
/// what it needs of what this run makes (its stored images and their
/// files under -img, its media under -media, its .md under -md).
Copy_state Saved_copy_state(Archive& archive, const std::optional<ArchiveEntry>& entry);

/// Whether -u may leave a record entry be (Saved_copy_state is Settled).
bool Settled(Archive& archive, const std::optional<ArchiveEntry>& entry);

/// Under -u, for an entry whose state is Copy_state::Needs_files: what its
/// saved page lacks of what this run makes (images, a .md), made from the
/// page without asking for it, and counted. `article` is the entry's.
Outcome Complete_saved_page(const ArchiveEntry& entry, Article article, const MainConf& conf, Archive& archive,
                            Run_counts& counts, Client& client, std::int64_t seq);

/// Whether a new article request may start; once requests were stopped
/// (refusals in a row, a full disk) the article counts as failed instead.
/// After Ctrl+C none starts, and the article is not counted.
bool May_start(Run_counts& counts, Pacer& pacer);

/// Counts a refusal towards the stop, or ends a run of them.
void Note_refusal(Pacer& pacer, Outcome outcome);

/// An article page fetched by its source (a link, read for its identity
/// first) taken as a task takes its answer, without a comment request,
/// and counted; `seq` numbers its progress line.
Outcome Take_fetched_page(Response response, Article& article, const MainConf& conf, Client& client,
                          Archive& archive, Run_counts& counts, const std::string& name, Pacer& pacer,
                          std::int64_t seq = 0);
