#include "net/capture_ca.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Parsed {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
};

Parsed parse(const std::string& pem) {
  Parsed p;
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  p.cert.reset(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return p;
}

// `openssl verify` of a leaf against the CA alone: its output.
std::string openssl_verify(const std::string& ca_pem, const std::string& leaf_pem, bool& ok) {
  const fs::path dir = fs::temp_directory_path() / "brenvale-capture-ca-test";
  fs::create_directories(dir);
  std::ofstream(dir / "ca.pem") << ca_pem;
  std::ofstream(dir / "leaf.pem") << leaf_pem;
  const std::string cmd = "openssl verify -x509_strict -purpose sslserver -CAfile '" + (dir / "ca.pem").string() +
                          "' '" + (dir / "leaf.pem").string() + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  ok = p && pclose(p) == 0;
  fs::remove_all(dir);
  return out;
}

TEST(CaptureCa, ItsCertificateIsALimitedShortLivedCa) {
  for (const std::string host : {"mp.weixin.qq.com", "127.0.0.1", "localhost"}) {
    std::string why;
    const Capture_ca ca = Make_capture_ca(host, why);
    ASSERT_EQ(why, "") << host;
    EXPECT_NE(ca.subject.find(std::string("CN=") + kCaptureCaName), std::string::npos) << ca.subject;
    EXPECT_EQ(ca.sha1.size(), 40u);
    EXPECT_EQ(ca.cert_pem.find("PRIVATE KEY"), std::string::npos);
    Parsed p = parse(ca.cert_pem);
    ASSERT_TRUE(p.cert) << host;
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(p.cert.get()), X509_get0_notAfter(p.cert.get())), 1);
    EXPECT_LE(days * 86400L + secs, 86400L) << host;
    EXPECT_EQ(X509_check_ca(p.cert.get()), 1) << host;
    int crit = 0;
    auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(p.cert.get(), NID_name_constraints, &crit, nullptr));
    ASSERT_NE(nc, nullptr) << host;
    EXPECT_EQ(crit, 1);
    NAME_CONSTRAINTS_free(nc);
  }
  // Each is new: two captures never share a CA.
  std::string why;
  EXPECT_NE(Make_capture_ca("mp.weixin.qq.com", why).sha1, Make_capture_ca("mp.weixin.qq.com", why).sha1);
}

TEST(CaptureCa, SignsOnlyItsHostThatAClientAccepts) {
  if (!BRENVALE_HOST_PROGRAMS) GTEST_SKIP() << "openssl runs on the build machine only";
  const struct {
    const char* host;
    const char* leaf;
    bool accepted;
  } cases[] = {
      {"mp.weixin.qq.com", "mp.weixin.qq.com", true},
      {"mp.weixin.qq.com", "www.example.com", false},
      {"mp.weixin.qq.com", "mp.weixin.qq.com.example.com", false},
      {"mp.weixin.qq.com", "weixin.qq.com", false},
      {"mp.weixin.qq.com", "203.0.113.5", false},  // another kind of name is shut out too
      {"mp.weixin.qq.com", "::1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "localhost", false},
      {"127.0.0.1", "::1", false},
      {"localhost", "localhost", true},
      {"localhost", "mp.weixin.qq.com", false},
  };
  for (const auto& c : cases) {
    std::string why;
    const Capture_ca ca = Make_capture_ca(c.host, why);
    ASSERT_EQ(why, "");
    const Leaf_pems leaf = Make_leaf(ca, c.leaf, why);
    ASSERT_EQ(why, "");
    bool ok = false;
    const std::string out = openssl_verify(ca.cert_pem, leaf.cert, ok);
    EXPECT_EQ(ok, c.accepted) << c.host << " signing " << c.leaf << ": " << out;
    if (!c.accepted) EXPECT_NE(out.find("subtree violation"), std::string::npos) << c.leaf << ": " << out;
  }
}

}  // namespace
