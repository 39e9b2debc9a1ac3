#include "work/keep.hpp"

bool May_replace(Answer kind, bool complete, const Earlier_copy& earlier) {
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
  return complete || !(earlier.exists && earlier.recorded_whole);
}
