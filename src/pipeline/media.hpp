// Offline videos and voice messages (-media): the step that streams the
// media a page names (see page/page_media.hpp) into the shared folder beside
// the pages right after the page, each stored once, and the page re-pointed
// to the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/article.hpp"
#include "page/page_media.hpp"

struct Client;

/// A medium longer than this (4 GiB) is not stored.
inline constexpr std::uint64_t kMaxMediumBytes = std::uint64_t(4) << 30;
/// What the media step made of one page.
struct Media_result {
  std::string page;                   ///< the stored media in place of their placeholders
  std::size_t missing = 0;            ///< media left as they were (said on stderr)
  std::vector<Stored_medium> stored;  ///< the page's stored media
};

/// The media step of an article under -media, right after its page (and
/// images): streams every medium of the page that is not stored yet into
/// the media folder (each file fetched once per run, and never when it is
/// already there) with the worker's client, puts a player in place of each
/// stored one (its poster stored with the images under -img), and says on
/// stderr, in one line naming the article, which are missing and why.
/// With `fetch` false (a run without -media in a folder that holds media)
/// nothing is asked for: a player goes in place of each medium already
/// stored, and the others stay as they were, without a word.
Media_result Media_step(std::string page, const Article& article, const MainConf& conf, Client& client,
                        bool fetch = true);
