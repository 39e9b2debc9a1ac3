#include "pipeline/keep.hpp"

#include <algorithm>

Shortfall Shortfall_of(const New_copy& fresh, const Earlier_copy& earlier) {
  Shortfall s;
  for (const std::string& file : earlier.stored)
    if (std::find(fresh.stored.begin(), fresh.stored.end(), file) == fresh.stored.end()) ++s.files;
  s.comments = std::max(0, earlier.comments - fresh.comments);
  return s;
}

bool May_replace(Answer kind, const New_copy& fresh, const Earlier_copy& earlier) {
  switch (kind) {
    case Answer::Refused:
    case Answer::Removed:
    case Answer::Lost:
      return false;
    case Answer::Damaged:
      return !earlier.exists;
    case Answer::Not_an_article:
      if (earlier.exists && earlier.is_article) return false;
      break;
    case Answer::Article:
      break;
  }
  if (earlier.exists) {
    const Shortfall s = Shortfall_of(fresh, earlier);
    if (s.files > 0) return false;
    if (s.comments > 0 && earlier.recorded_whole) return false;
  }
  return fresh.complete || !(earlier.exists && earlier.recorded_whole);
}
