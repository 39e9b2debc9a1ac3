// The run's counts of articles saved, skipped and failed: owned by the run,
// bumped by the download tasks, printed at its end.
#pragma once

#include <atomic>

/// How many articles this run saved, left be (-u) and lost; shared by the
/// download tasks of all its links.
struct Run_counts {
  std::atomic<int> saved{0}, skipped{0}, failed{0};
};
