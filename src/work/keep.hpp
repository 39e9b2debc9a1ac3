// May this answer replace that file? The one rule that keeps a good copy on
// disk from ever giving way to a worse answer.
#pragma once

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
};

/// Whether an answer of `kind` may replace `earlier`; `complete` says that
/// nothing of it is missing (its comments and images all there). Refusals,
/// removal notices and lost answers never replace anything; a damaged
/// answer only fills an empty place; a page that is no article never
/// replaces one that is; and an incomplete answer never replaces a whole
/// copy.
bool May_replace(Answer kind, bool complete, const Earlier_copy& earlier);
