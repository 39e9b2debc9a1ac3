// Download: the scheduler and the per-article task.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/article.hpp"
#include "archive/record.hpp"
#include "net/http_client.hpp"
#include "pipeline/counts.hpp"
#include "pipeline/pacer.hpp"
#include "pipeline/run_session.hpp"

struct Archive;

/// How one article's task ended.
enum class Outcome {
  Saved,    ///< the archive holds the article whole (saved now, or kept after the platform removed it)
  Failed,   ///< something of it was lost; said on stderr
  Refused,  ///< the platform answered with a verification page or 429 instead: asked for again, said once given up
  Session_gone,  ///< the comments' session was gone and is renewed (-capture): asked for again with the fresh one
  Dropped,  ///< cut short by Ctrl+C: nothing saved or said, not counted (the run's end says it)
};

/// Downloads the articles (with -u those the record holds are skipped), at
/// most ten at a time; the caller has cut the list to -n. The counts add up
/// in `counts`. Each article's task: slot, fetch, progress line, rewrites,
/// comments, save, and its entry in the record when the page was saved
/// whole. A good copy on disk is never replaced by a worse answer: an error
/// status, a body cut short, a verification page, a removal notice, a page
/// that is no article where the copy is one, or a page without its comments
/// or images where the copy is whole. A comment answer that says the
/// session is gone, when `session` can be renewed, waits for a fresh one
/// and the article is asked for again with it.
void Download_articles(const std::vector<Article>& articles, const MainConf& conf, Run_session& session,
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

/// The line for an article the platform refused and that is not asked for
/// again (the run stopped): `too_many` for 429, else a verification page.
void Say_refused(const Article& article, const std::string& file_name, bool too_many);

/// An article page fetched by its source (a link, read for its identity
/// first) taken as a task takes its answer, without a comment request,
/// and counted; `seq` numbers its progress line.
Outcome Take_fetched_page(Response response, Article& article, const MainConf& conf, Client& client,
                          Archive& archive, Run_counts& counts, const std::string& name,
                          std::int64_t seq = 0);
