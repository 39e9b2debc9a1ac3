// The run: which source each link goes to (a history link, an album, an
// article's own link, the links of a -f file), and the end of the run.
#pragma once

#include "base/article.hpp"

struct Archive;
struct Pacer;
struct Run_counts;

/// The end of a run: the line saying requests were stopped (if they were),
/// index.html and articles.csv, the line saying a full disk stopped the run
/// (if it did), the line saying Ctrl+C did (if it did), the counts line and,
/// unless Ctrl+C cut the run short, the completion line.
void Finish_run(Archive& archive, const Run_counts& counts, Pacer& pacer);

/// The whole run after the banner: for the link (and each link of the -f
/// file, in turn) the history page, list walk and downloads, or the one
/// article of a single-article link; then one counts line.
void Collect(MainConf& conf);
