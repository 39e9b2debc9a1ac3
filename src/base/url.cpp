#include "base/url.hpp"


#include "base/text.hpp"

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

std::string Percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && Hex_digit(text[i + 1]) >= 0 && Hex_digit(text[i + 2]) >= 0) {
      out += char(Hex_digit(text[i + 1]) * 16 + Hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

// A link copied out of a page writes its separators as "&amp;": the name
// after it is the parameter's.
std::string_view after_escaped_separator(std::string_view pair) {
  while (pair.size() >= 4 && Plain_parameter_name(pair.substr(0, 4)) == "amp;") pair.remove_prefix(4);
  return pair;
}

// The part of an address before its query and fragment.
std::string_view path_part(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

std::optional<std::string> Query_parameter(std::string_view url, std::string_view name) {
  std::optional<std::string> found;
  Each_query_pair(url, [&](std::string_view pair) {
    if (found) return;
    pair = after_escaped_separator(pair);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && Plain_parameter_name(pair.substr(0, eq)) == name)
      found = Percent_decoded(pair.substr(eq + 1));
  });
  return found;
}

std::string Article_key(std::string_view url) {
  const auto biz = Query_parameter(url, "__biz"), mid = Query_parameter(url, "mid"), idx = Query_parameter(url, "idx");
  if (!biz || !mid || !idx || biz->empty() || mid->empty() || idx->empty()) return std::string(url);
  return *biz + "/" + *mid + "/" + *idx;
}

std::string Canonical_key(std::string_view key) {
  if (key.find("://") != std::string_view::npos) return std::string(key);
  return Percent_decoded(key);
}

std::string Link_account(std::string_view url) { return Query_parameter(url, "__biz").value_or(std::string()); }

namespace {

// The address with each pair of its query written as `pair` gives it, the
// pairs joined by '&'; the rest of the address as it was.
template <typename Pair>
std::string with_query_pairs(std::string_view url, Pair pair_text) {
  const Query_span q = Query_of(url);
  if (q.begin == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q.begin));
  bool first = true;
  Each_query_pair(url, [&](std::string_view pair) {
    if (!first) out += '&';
    first = false;
    pair_text(pair, out);
  });
  out += url.substr(q.end);
  return out;
}

}  // namespace

std::string Address_to_request(std::string_view url) {
  return with_query_pairs(url, [](std::string_view pair, std::string& out) { out += after_escaped_separator(pair); });
}

bool Is_web_address(std::string_view url) {
  return Starts_with_nocase(url, "http://") || Starts_with_nocase(url, "https://");
}

std::string Query_escaped(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '=') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

namespace {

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
  return with_query_pairs(url, [](std::string_view pair, std::string& out) {
    const auto eq = pair.find('=');
    const bool secret = eq != std::string_view::npos && eq + 1 < pair.size() &&
                        secret_parameter(after_escaped_separator(pair.substr(0, eq)));
    out += secret ? pair.substr(0, eq + 1) : pair;
    if (secret) out += "******";
  });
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
  const std::string_view path = path_part(url);
  if (ends_with(path, "profile_ext") && Query_parameter(url, "action") == "home") return LinkKind::History;
  if (Album_of_link(url)) return LinkKind::Album;
  if (ends_with(path, "/s") && Query_parameter(url, "__biz")) return LinkKind::ArticleQuery;
  if (url.find("/s/") != std::string_view::npos) return LinkKind::ArticleShort;
  return LinkKind::Other;
}

std::optional<AlbumLink> Album_of_link(std::string_view url) {
  // The query follows the path; one inside the fragment is nobody's.
  const auto mark = url.find_first_of("?#");
  if (mark == std::string_view::npos || url[mark] != '?') return std::nullopt;
  if (!ends_with(url.substr(0, mark), "/mp/appmsgalbum")) return std::nullopt;
  const auto action = Query_parameter(url, "action");
  const auto biz = Query_parameter(url, "__biz");
  const auto id = Query_parameter(url, "album_id");
  if (action != "getalbum" || !biz || biz->empty() || !id || !All_digits(*id)) return std::nullopt;
  return AlbumLink{*biz, *id};
}

std::string Normalize_address(std::string address) {
  Replace_all(address, "&amp;", "&");
  Replace_all(address, "https", "http");
  Replace_all(address, "http", "https");
  return address;
}
