// May this answer replace that file? The one rule that keeps a good copy on
// disk from ever giving way to a worse answer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

/// What an answer to an article's page request turned out to be.
enum class Answer {
  Article,         ///< the article's page
  Not_an_article,  ///< a 2xx page without the content element and without a known wording
  Damaged,         ///< cut short, or an error status
  Refused,         ///< 429 after the retries, or the platform's verification page
  Removed,         ///< the platform's notice that the article is gone
  Lost,            ///< nothing to save arrived (no answer, over the size cap)
};

/// What the folder holds under the article's name before this answer.
struct Earlier_copy {
  bool exists = false;          ///< a file is there
  bool recorded_whole = false;  ///< the record calls that file the article's whole copy
  bool is_article = false;      ///< that file holds an article's text
  int comments = 0;             ///< elected comments it shows
  /// Stored images and media it names whose files are there ("images/...",
  /// "media/...").
  std::vector<std::string> stored;
};

/// The page built from an answer, as it would be saved.
struct New_copy {
  bool complete = false;  ///< nothing of it is missing (its comments, images and media all there)
  int comments = 0;       ///< elected comments it shows
  std::vector<std::string> stored;  ///< stored images and media it names
};

/// What a new page lacks of the earlier copy: stored files it no longer
/// names, and how many elected comments fewer it shows.
struct Shortfall {
  std::size_t files = 0;
  int comments = 0;
};
Shortfall Shortfall_of(const New_copy& fresh, const Earlier_copy& earlier);

/// Whether an answer of `kind`, built into `fresh`, may replace `earlier`.
/// Refusals, removal notices and lost answers never replace anything; a
/// damaged answer only fills an empty place; a page that is no article
/// never replaces one that is; a page never replaces one that names a
/// stored file it does not name, nor a whole copy with more elected
/// comments; and an incomplete answer never replaces a whole copy.
bool May_replace(Answer kind, const New_copy& fresh, const Earlier_copy& earlier);
