#pragma once
// Certificates made at test time with OpenSSL, so that every TLS leg of a test
// is verified against a real chain: a test CA that the network layer is told
// to trust, server certificates it issues, and an untrusted CA for the cases
// where a bad certificate must be refused.
#include <string>
#include <vector>

namespace test_support {

// A certificate and its private key, PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// The name every loopback server's certificate carries besides "localhost"
// and 127.0.0.1; proxies resolve it to 127.0.0.1.
inline constexpr const char* kTestHostName = "service.plinva.test";

class TestCa {
 public:
  // The process's trusted test CA (made once).
  static const TestCa& trusted();
  // A CA nobody trusts.
  static const TestCa& untrusted();

  explicit TestCa(const std::string& common_name);
  const std::string& cert_pem() const { return ca_.cert_pem; }
  // A server certificate for these DNS names and IP addresses.
  TlsIdentity issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const;
  // localhost, kTestHostName and 127.0.0.1 (made once per CA).
  const TlsIdentity& loopback_identity() const;

 private:
  TlsIdentity ca_;
  mutable TlsIdentity loopback_;
};

}  // namespace test_support
