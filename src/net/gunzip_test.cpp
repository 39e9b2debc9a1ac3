#include "net/gunzip.hpp"

#include <string>

#include <zlib.h>

#include <gtest/gtest.h>

namespace {

// `text` as one gzip member.
std::string gzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, uLong(text.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = uInt(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(GunzipWhole, TellsAWholeBodyFromACutOneAndOnePastTheLimit) {
  // Large enough to take a pooled page buffer, and to pack far smaller.
  std::string page;
  for (int i = 0; page.size() < (300u << 10); ++i) page += "<p>段落 " + std::to_string(i) + "</p>\n";
  const std::string packed = gzip(page);
  const struct {
    const char* name;
    std::string body;
    std::size_t max;
    Gunzip want;
    std::size_t want_size;  // of what body then holds
  } cases[] = {
      {"whole, no limit", packed, 0, Gunzip::Whole, page.size()},
      {"whole, just at the limit", packed, page.size(), Gunzip::Whole, page.size()},
      {"one byte past the limit", packed, page.size() - 1, Gunzip::Too_long, page.size() - 1},
      {"far past the limit", packed, 1000, Gunzip::Too_long, 1000},
      {"stream that stops short", packed.substr(0, packed.size() - 100), 0, Gunzip::Cut, 0},
      {"not gzip at all", std::string(64, 'x'), 0, Gunzip::Cut, 0},
      {"no body", "", 0, Gunzip::Whole, 0},
  };
  for (const auto& c : cases) {
    std::string body = c.body, error;
    EXPECT_EQ(Gunzip_whole(body, error, c.max), c.want) << c.name;
    EXPECT_EQ(error.empty(), c.want == Gunzip::Whole) << c.name << ": " << error;
    if (c.want == Gunzip::Cut) {
      EXPECT_LT(body.size(), page.size()) << c.name;
      EXPECT_EQ(body, page.substr(0, body.size())) << c.name;  // what could be decoded, as it was
    } else {
      EXPECT_EQ(body.size(), c.want_size) << c.name;
      EXPECT_EQ(body, page.substr(0, c.want_size)) << c.name;
    }
  }
}

}  // namespace
