// The run: which source each link goes to (a history link, an album, an
// article's own link, the links of a -f file), and the end of the run.
#pragma once

#include <string>

#include "base/article.hpp"

struct Archive;
struct Pacer;
struct Run_counts;

/// The end of a run: the line saying requests were stopped (if they were),
/// index.html and articles.csv, the line saying a full disk stopped the run
/// (if it did), the line saying Ctrl+C did (if it did), the counts line and,
/// unless Ctrl+C cut the run short, the completion line.
void Finish_run(Archive& archive, const Run_counts& counts, Pacer& pacer);

/// The folder's record opened for a run, with what the options ask of each
/// page; false when it cannot be (a folder another run holds is refused
/// before anything is asked of the platform). Under -pdf the browser is
/// looked for first, so that a missing one is said at once: `browser` is
/// its path, empty when none was found (the pages are saved all the same).
/// From here Ctrl+C ends the run as it ends by itself.
bool Open_run_archive(const MainConf& conf, Archive& archive, std::string& browser);

/// After a run's downloads: the PDFs (every page's images and media are
/// stored by then), the run's end (Finish_run) when `finish`, and the
/// record closed.
void Close_run_archive(Archive& archive, const std::string& browser, const Run_counts& counts, Pacer& pacer,
                       bool finish);

/// The whole run after the banner: for the link (and each link of the -f
/// file, in turn) the history page, list walk and downloads, or the one
/// article of a single-article link; then one counts line.
void Collect(MainConf& conf);
