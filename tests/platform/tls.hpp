// Throwaway certificates for the local platform: a CA made fresh for each
// server and a server certificate it signs for 127.0.0.1, localhost and the
// media hosts pages name (mpvideo.qpic.cn, res.wx.qq.com), all in
// memory. Only the CA's PEM is written out, so clients can trust it through
// SSL_CERT_FILE or --cacert; verification stays on everywhere.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace platform::tls {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

/// A CA and the server identity it vouches for.
struct Identity {
  X509Ptr ca_cert;
  PkeyPtr ca_key;
  X509Ptr cert;  ///< subjectAltName IP:127.0.0.1, DNS:localhost and the media hosts
  PkeyPtr key;   ///< the server's private key
  std::string ca_pem;
};

/// Makes a fresh EC P-256 CA and server certificate; throws std::runtime_error
/// with OpenSSL's reason on failure.
Identity make_identity();

/// PEM text of a certificate.
std::string to_pem(X509* cert);

/// PEM text (PKCS#8, unencrypted) of a private key, for servers that read
/// their key from a file.
std::string key_to_pem(EVP_PKEY* key);

/// Creates a private directory under $TMPDIR (or /tmp); throws on failure.
std::string make_temp_dir(const std::string& prefix);

/// Removes a directory tree; never throws (cleanup runs in destructors).
void remove_tree(const std::string& dir) noexcept;

}  // namespace platform::tls
