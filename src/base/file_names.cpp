#include "base/file_names.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/text.hpp"

namespace {

// Length of the UTF-8 sequence that starts with byte c; 1 for a stray byte,
// so a malformed title is cut somewhere rather than never.
std::size_t sequence_length(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

}  // namespace

std::string Pages_folder(std::string_view path_prefix) {
  const std::size_t slash = path_prefix.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string() : std::string(path_prefix.substr(0, slash + 1));
}

bool Is_reserved_device_name(std::string_view base) {
  // Windows looks at the part before the first dot, trailing spaces
  // ignored: "con", "CON.html" and "Con .txt" all name the console.
  base = base.substr(0, base.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string u;
  for (char c : base) u += upper(c);
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (auto r : plain)
    if (u == r) return true;
  if (u.size() >= 4 && (u.starts_with("COM") || u.starts_with("LPT"))) {
    const std::string_view digit = std::string_view(u).substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    // The superscript digits count too (UTF-8 of ¹ ² ³).
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

std::string Sanitize_title(std::string_view title) {
  // ASCII only: a byte of a multi-byte UTF-8 character never matches.
  std::string name;
  name.reserve(title.size());
  for (char c : title) {
    if (std::string_view("/\\:*?|").find(c) != std::string_view::npos) name += '_';
    else if (std::string_view("\"<>").find(c) == std::string_view::npos) name += c;
  }
  return name;
}

std::string Safe_file_stem(std::string_view title, std::size_t tail_bytes) {
  std::string stem;
  stem.reserve(title.size());
  for (unsigned char c : title)
    if (c >= 0x20) stem += char(c);

  if (Is_reserved_device_name(stem)) stem = "_" + stem;

  const std::size_t budget = tail_bytes < kMaxNameBytes ? kMaxNameBytes - tail_bytes : 0;
  if (stem.size() > budget) {
    std::size_t keep = 0;
    for (std::size_t i = 0; i < stem.size();) {
      const std::size_t n = sequence_length(static_cast<unsigned char>(stem[i]));
      if (i + n > budget) break;
      i += n;
      keep = i;
    }
    stem.resize(keep);
  }
  return stem;
}

std::string Name_key(std::string_view name) {
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()), utf8proc_ssize_t(name.size()), &folded,
                   utf8proc_option_t(UTF8PROC_CASEFOLD | UTF8PROC_STABLE));
  if (n >= 0) {
    std::string k(reinterpret_cast<const char*>(folded), std::size_t(n));
    std::free(folded);
    return k;
  }
  return Ascii_lower(name);
}

bool Usable_file_name(std::string_view f) {
  return f.size() > 5 && f.find_first_of("/\\") == std::string_view::npos && f.find('\0') == std::string_view::npos &&
         f.substr(f.size() - 5) == ".html" && Name_key(f) != Name_key(kIndexName);
}


std::string Choose_name(std::string_view prefix, std::string_view title, std::int64_t date_ms,
                        const std::function<bool(const std::string&)>& taken) {
  auto named = [&](const std::string& suffix) {
    const std::size_t tail = prefix.size() + suffix.size() + 5;
    return std::string(prefix) + Safe_file_stem(title, tail) + suffix + ".html";
  };
  std::string name = named("");
  if (!taken(name)) return name;
  const std::string dated = Date_suffix(date_ms);
  if (!dated.empty()) {
    name = named(dated);
    if (!taken(name)) return name;
  }
  for (int n = 2;; ++n) {
    name = named(fmt::format("{} ({})", dated, n));
    if (!taken(name)) return name;
  }
}

