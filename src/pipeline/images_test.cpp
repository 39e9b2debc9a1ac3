#include "pipeline/images.hpp"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> urls_of(std::string_view page) {
  std::vector<std::string> out;
  for (const ImageRef& r : Find_image_refs(page)) {
    // The recorded range must hold the address's text.
    EXPECT_LE(r.at + r.len, page.size());
    out.push_back(r.url);
  }
  return out;
}

TEST(FindImageRefs, EveryKindOfReferenceAndNothingElse) {
  using V = std::vector<std::string>;
  const struct {
    const char* page;
    V urls;
  } cases[] = {
      {R"~(<img class="a" src="https://h/a.jpg">)~", {"https://h/a.jpg"}},
      {R"~(<IMG SRC='http://h/b.png'/>)~", {"http://h/b.png"}},
      {R"~(<img src=https://h/c.gif alt=x>)~", {"https://h/c.gif"}},
      {R"~(<img src=" https://h/d?x=1&amp;y=2 ">)~", {"https://h/d?x=1&y=2"}},
      // Lazy images after the rewrites: two src attributes, both count.
      {R"~(<img src="https://h/real.jpg" src="https://h/placeholder.gif">)~",
       {"https://h/real.jpg", "https://h/placeholder.gif"}},
      {R"~(<section style="background-image: url(&quot;https://h/bg.jpg&quot;);">)~", {"https://h/bg.jpg"}},
      {R"~(<p style="background:url('https://h/q.png') no-repeat">)~", {"https://h/q.png"}},
      {R"~(<p style="background:URL( https://h/u.png )">)~", {"https://h/u.png"}},
      {R"~(<p style='background:url("https://h/dq.png")'>)~", {"https://h/dq.png"}},
      {R"~(<p style="background:url(&#39;https://h/n.png&#39;)">)~", {"https://h/n.png"}},
      {"<style>.a{background:url(\"https://h/s1.png\")} .b{background-image:url(https://h/s2.png)}</style>",
       {"https://h/s1.png", "https://h/s2.png"}},
      // Fonts and imported sheets are not images.
      {"<style>@import url(https://h/x.css); @font-face{font-family:f;src:url(https://h/f.woff)}"
       ".c{background:url(https://h/s3.png)}</style>",
       {"https://h/s3.png"}},
      // Not http(s), or not where an image is shown.
      {R"~(<img src="data:image/png;base64,AAAA"><img src="/rel.png"><img src="//h/p.png">)~", {}},
      {R"~(<img data-src="https://h/lazy.jpg"><a href="https://h/x.jpg">x</a>)~", {}},
      {R"~(<meta property="og:image" content="https://h/cover.jpg"><video poster="https://h/v.jpg"></video>)~", {}},
      {R"~(<!-- <img src="https://h/c.jpg"> --><script>var s = '<img src="https://h/js.jpg">';</script>)~", {}},
      {R"~(<textarea><img src="https://h/t.jpg"></textarea><title><img src="https://h/ti.jpg"></title>)~", {}},
      {R"~(<p style="x:myurl(https://h/no.png)">)~", {}},
      // An unquoted address ends at ')'; one with a quote, '(' or an inner
      // blank, or with no ')', is no address.
      {"<style>.a{background:url( https://h/ok.png  )}.b{background:url(https://h/a\"b.png)}"
       ".c{background:url(https://h/x y.png)}.d{background:url(https://h/(p).png)}.e{background:url(https://h/open",
       {"https://h/ok.png"}},
      // A tag cut off at the end of the page.
      {R"~(<img src="https://h/cut.jpg)~", {}},
      {"<img src", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(urls_of(c.page), c.urls) << c.page;
}

TEST(RepointImages, LocalAddressInPlaceAndOriginalKept) {
  const struct {
    const char* page;
    const char* want;
  } cases[] = {
      {R"~(<img class="a" src="https://h/a.jpg?x=1&y=2">)~",
       R"~(<img data-original-src="https://h/a.jpg?x=1&amp;y=2" class="a" src="images/A.jpg">)~"},
      {R"~(<section style="background-image: url(&quot;https://h/bg.jpg&quot;);">)~",
       R"~(<section data-original-urls="https://h/bg.jpg" style="background-image: url(&quot;images/B.jpg&quot;);">)~"},
      {"<style>.a{background:url(https://h/bg.jpg)}.b{background:url('https://h/gone.png')}</style>",
       "<style data-original-urls=\"https://h/bg.jpg\">.a{background:url(images/B.jpg)}"
       ".b{background:url('https://h/gone.png')}</style>"},
      {R"~(<img src="https://h/gone.png">)~", R"~(<img src="https://h/gone.png">)~"},
      {R"~(<img style="background:url(https://h/bg.jpg)" src="https://h/a.jpg?x=1&y=2">)~",
       R"~(<img data-original-urls="https://h/bg.jpg" data-original-src="https://h/a.jpg?x=1&amp;y=2" )~"
       R"~(style="background:url(images/B.jpg)" src="images/A.jpg">)~"},
  };
  const std::map<std::string, std::string> local = {{"https://h/a.jpg?x=1&y=2", "images/A.jpg"},
                                                    {"https://h/bg.jpg", "images/B.jpg"}};
  for (const auto& c : cases) {
    const std::string page = c.page;
    EXPECT_EQ(Repoint_images(page, Find_image_refs(page), local), c.want) << c.page;
  }
}

TEST(ImageNames, FromAHashOfTheAddressNeverFromTheAddress) {
  const char* urls[] = {
      "https://h/a.jpg", "https://h/../../etc/passwd", "https://h/C:/Windows/x.png",
      "https://h/%2e%2e%2f%2e%2e%2fx.png", "https://h/a\\b:c*d?e\"f<g>h|.png", "https://h/CON",
  };
  std::set<std::string> keys;
  for (const char* url : urls) {
    const std::string key = Image_key(url);
    EXPECT_EQ(key.size(), 32u) << url;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << url;
    EXPECT_EQ(key, Image_key(url)) << "the same address gives the same name";
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), std::size(urls));
}

TEST(ImageNames, ExtensionFromTheContentTypeOnly) {
  const struct {
    const char* type;
    const char* ext;
  } cases[] = {
      {"image/jpeg", ".jpg"}, {"IMAGE/PNG; charset=binary", ".png"}, {"image/gif", ".gif"},
      {"image/webp", ".webp"}, {" image/svg+xml ", ".svg"}, {"text/html; charset=utf-8", ""},
      {"", ""}, {"image/", ""}, {"image/jpeg/../../x", ""}, {"application/octet-stream", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Image_extension(c.type), c.ext) << c.type;
}

TEST(ImageNames, FolderBesideThePages) {
  const struct {
    const char* prefix;
    const char* folder;
  } cases[] = {
      {"", "images/"}, {"out/", "out/images/"}, {"C:/download", "C:/images/"},
      {"C:\\a\\b\\", "C:\\a\\b\\images/"}, {"pre-", "images/"}, {"/abs/dir/x_", "/abs/dir/images/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Images_folder(c.prefix), c.folder) << c.prefix;
}

}  // namespace
