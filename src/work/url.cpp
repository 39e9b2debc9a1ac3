#include "work/url.hpp"


#include "work/text.hpp"

Query_span Query_of(std::string_view url) {
  Query_span q;
  const auto mark = url.find('?');
  if (mark == std::string_view::npos) return q;
  const auto fragment = url.find('#', mark);
  q.begin = mark + 1;
  q.end = fragment == std::string_view::npos ? url.size() : fragment;
  return q;
}

std::string Query_value(std::string_view url, std::string_view name) {
  std::string value;
  bool found = false;
  Each_query_pair(url, [&](std::string_view pair) {
    const auto eq = pair.find('=');
    if (found || eq == std::string_view::npos || pair.substr(0, eq) != name) return;
    value = pair.substr(eq + 1);
    found = true;
  });
  return value;
}

std::string Plain_parameter_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && Hex_digit(name[i + 1]) >= 0 && Hex_digit(name[i + 2]) >= 0) {
      out += Ascii_lower(char(Hex_digit(name[i + 1]) * 16 + Hex_digit(name[i + 2])));
      i += 2;
    } else {
      out += Ascii_lower(name[i]);
    }
  }
  return out;
}

std::string Article_key(std::string_view url) {
  const std::string biz = Query_value(url, "__biz"), mid = Query_value(url, "mid"), idx = Query_value(url, "idx");
  if (biz.empty() || mid.empty() || idx.empty()) return std::string(url);
  return biz + "/" + mid + "/" + idx;
}

std::string Link_account(std::string_view url) { return Query_value(url, "__biz"); }

namespace {

// A link copied out of a page writes its separators as "&amp;": the name
// after it is the parameter's.
std::string_view after_escaped_separator(std::string_view pair) {
  while (pair.size() >= 4 && Plain_parameter_name(pair.substr(0, 4)) == "amp;") pair.remove_prefix(4);
  return pair;
}

// Parameters that open the user's session (or stand for it): whoever holds
// them can read as the user. Compared with Plain_parameter_name().
bool secret_parameter(std::string_view name) {
  static constexpr std::string_view kSecrets[] = {
      "key",         "uin",         "wxuin",      "pass_ticket", "exportkey", "appmsg_token", "wxtoken",
      "token",       "session_us",  "session_key", "sessionid",  "devicekey", "clientkey",    "skey"};
  const std::string plain = Plain_parameter_name(name);
  for (std::string_view s : kSecrets)
    if (plain == s) return true;
  return false;
}

// The parameters that name an article; everything else of a link is left
// out of what is kept.
bool identity_parameter(std::string_view plain) {
  return plain == "__biz" || plain == "mid" || plain == "idx" || plain == "sn" || plain == "chksm";
}

}  // namespace

std::string Mask_link(std::string_view url) {
  const Query_span q = Query_of(url);
  if (q.begin == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q.begin));
  bool first = true;
  Each_query_pair(url, [&](std::string_view pair) {
    if (!first) out += '&';
    first = false;
    const auto eq = pair.find('=');
    const bool secret = eq != std::string_view::npos && eq + 1 < pair.size() &&
                        secret_parameter(after_escaped_separator(pair.substr(0, eq)));
    out += secret ? pair.substr(0, eq + 1) : pair;
    if (secret) out += "******";
  });
  out += url.substr(q.end);
  return out;
}

std::string Link_without_secrets(std::string_view url) {
  const std::string_view address = url.substr(0, std::min(url.find('?'), url.find('#')));
  // A short link names its article by its path alone.
  const auto host = address.find("://");
  const auto path = address.find('/', host == std::string_view::npos ? 0 : host + 3);
  if (path != std::string_view::npos && address.find("/s/", path) != std::string_view::npos) return std::string(address);
  std::string kept;
  Each_query_pair(url, [&](std::string_view pair) {
    pair = after_escaped_separator(pair);
    if (const auto eq = pair.find('='); eq != std::string_view::npos) {
      const std::string name = Plain_parameter_name(pair.substr(0, eq));
      if (!identity_parameter(name)) return;
      kept += kept.empty() ? "" : "&";
      kept += name;
      kept += pair.substr(eq);
    }
  });
  return kept.empty() ? std::string(address) : std::string(address) + "?" + kept;
}

LinkKind Classify_link(std::string_view url) {
  if (url.find("profile_ext?action=home") != std::string_view::npos) return LinkKind::History;
  if (Album_of_link(url)) return LinkKind::Album;
  if (url.find("/s?__biz=") != std::string_view::npos) return LinkKind::ArticleQuery;
  if (url.find("/s/") != std::string_view::npos) return LinkKind::ArticleShort;
  return LinkKind::Other;
}

namespace {

// The value of a query parameter as written, a separator written "&amp;"
// read as "&"; nothing when the address has no such parameter.
std::optional<std::string_view> escaped_query_value(std::string_view url, std::string_view name) {
  std::optional<std::string_view> found;
  Each_query_pair(url, [&](std::string_view pair) {
    pair = after_escaped_separator(pair);
    const auto eq = pair.find('=');
    if (!found && eq != std::string_view::npos && pair.substr(0, eq) == name) found = pair.substr(eq + 1);
  });
  return found;
}

}  // namespace

std::optional<AlbumLink> Album_of_link(std::string_view url) {
  // The query follows the path; one inside the fragment is nobody's.
  const auto mark = url.find_first_of("?#");
  if (mark == std::string_view::npos || url[mark] != '?') return std::nullopt;
  const std::string_view path = url.substr(0, mark);
  constexpr std::string_view kPath = "/mp/appmsgalbum";
  if (path.size() < kPath.size() || path.substr(path.size() - kPath.size()) != kPath) return std::nullopt;
  const auto action = escaped_query_value(url, "action");
  const auto biz = escaped_query_value(url, "__biz");
  const auto id = escaped_query_value(url, "album_id");
  if (!action || *action != "getalbum" || !biz || biz->empty() || !id || !All_digits(*id)) return std::nullopt;
  return AlbumLink{std::string(*biz), std::string(*id)};
}

