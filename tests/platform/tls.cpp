// Throwaway CA and server certificate, made with the OpenSSL 3 API.
#include "tls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace platform::tls {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::string reason;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    reason += reason.empty() ? "" : "; ";
    reason += buf;
  }
  throw std::runtime_error("tls: " + what + (reason.empty() ? "" : ": " + reason));
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

PkeyPtr make_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

void set_name(X509_NAME* name, const char* common_name) {
  auto add = [&](const char* field, const char* value) {
    check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value), -1,
                                     -1, 0) == 1,
          "certificate name");
  };
  add("O", "Brenvale local platform");
  add("CN", common_name);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok == 1, "adding certificate extension");
}

// A certificate for `key`, valid from an hour ago (clock skew between the
// server and a client is never the point of a test) for 30 days.
X509Ptr make_cert(EVP_PKEY* key, const char* common_name) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "certificate version");

  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "certificate serial");
  serial[0] &= 0x7f;  // serials are positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
        "certificate serial");
  BN_free(bn);

  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(cert.get(), key) == 1, "certificate key");
  set_name(X509_get_subject_name(cert.get()), common_name);
  return cert;
}

// Signs the certificate, again until both halves of the ECDSA signature
// take their full 32 bytes: the certificate check of wine's crypt32 (the
// Windows build's tests run under wine) rejects a signature whose r or s is
// shorter, which would fail a random one test run in a few dozen.
void sign(X509* cert, EVP_PKEY* key, const char* what) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    check(X509_sign(cert, key, EVP_sha256()) > 0, what);
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    const unsigned char* der = sig->data;
    ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &der, sig->length);
    check(ecdsa != nullptr, what);
    const bool full = BN_num_bytes(ECDSA_SIG_get0_r(ecdsa)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(ecdsa)) == 32;
    ECDSA_SIG_free(ecdsa);
    if (full) return;
  }
  fail(what);
}

}  // namespace

Identity make_identity() {
  Identity id;
  id.ca_key = make_key();
  id.ca_cert = make_cert(id.ca_key.get(), "Brenvale throwaway CA");
  X509* ca = id.ca_cert.get();
  check(X509_set_issuer_name(ca, X509_get_subject_name(ca)) == 1, "CA issuer");
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  add_ext(ca, ca, NID_authority_key_identifier, "keyid:always");
  sign(ca, id.ca_key.get(), "signing the CA");

  id.key = make_key();
  id.cert = make_cert(id.key.get(), "127.0.0.1");
  X509* leaf = id.cert.get();
  check(X509_set_issuer_name(leaf, X509_get_subject_name(ca)) == 1, "server issuer");
  add_ext(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf, ca, NID_key_usage, "critical,digitalSignature");
  add_ext(leaf, ca, NID_ext_key_usage, "serverAuth");
  add_ext(leaf, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:mpvideo.qpic.cn,DNS:res.wx.qq.com");
  add_ext(leaf, ca, NID_subject_key_identifier, "hash");
  add_ext(leaf, ca, NID_authority_key_identifier, "keyid:always");
  sign(leaf, id.ca_key.get(), "signing the server certificate");

  id.ca_pem = to_pem(ca);
  return id;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr, "BIO_new");
  if (PEM_write_bio_X509(bio, cert) != 1) {
    BIO_free(bio);
    fail("PEM encoding");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string key_to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr, "BIO_new");
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    fail("PEM encoding of the key");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string make_temp_dir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return buf.data();
}

void remove_tree(const std::string& dir) noexcept {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace platform::tls
