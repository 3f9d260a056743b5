// TestCerts: the certificates a TLS test needs, made with the openssl
// command in a directory of the test's: a self-signed CA, a leaf for
// localhost / 127.0.0.1 and one for another name both signed by it, an
// expired leaf for localhost, and a self-signed leaf for localhost that no
// CA vouches for. Keys are P-256 (quick to make). Used from one thread.
#ifndef NUBIX_TESTS_SUPPORT_TESTCERTS_H
#define NUBIX_TESTS_SUPPORT_TESTCERTS_H

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {

class TestCerts {
 public:
  static constexpr const char* OPENSSL = "/usr/bin/openssl";
  static constexpr const char* OTHER_NAME = "other.example";

  // Makes everything under dir; error() is empty when all went well.
  explicit TestCerts(const std::string& dir)
      : ca(dir + "/ca.pem"),
        local_cert(dir + "/local.pem"),
        local_key(dir + "/local.key"),
        other_cert(dir + "/other.pem"),
        other_key(dir + "/other.key"),
        expired_cert(dir + "/expired.pem"),
        selfsigned_cert(dir + "/selfsigned.pem"),
        selfsigned_key(dir + "/selfsigned.key"),
        dir_(dir) {
    const std::string ca_key = dir + "/ca.key";
    run({OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", ca_key, "-out", ca, "-days", "30", "-subj", "/CN=nubix test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    leaf("localhost", "DNS:localhost,IP:127.0.0.1", local_key, local_cert, "30", ca_key);
    leaf(OTHER_NAME, std::string("DNS:") + OTHER_NAME, other_key, other_cert, "30", ca_key);
    leaf("localhost", "DNS:localhost,IP:127.0.0.1", local_key, expired_cert, "-1", ca_key);
    run({OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", selfsigned_key, "-out", selfsigned_cert, "-days", "30", "-subj",
         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  }

  const std::string& error() const { return error_; }

  const std::string ca;
  const std::string local_cert, local_key;
  const std::string other_cert, other_key;
  const std::string expired_cert;  // its key is local_key
  const std::string selfsigned_cert, selfsigned_key;

 private:
  // A leaf for cn with the subjectAltName san, valid for days (negative:
  // expired), signed by the CA. The key is made unless it exists.
  void leaf(const std::string& cn, const std::string& san, const std::string& key,
            const std::string& cert, const std::string& days, const std::string& ca_key) {
    const std::string csr = cert + ".csr", ext = cert + ".ext";
    std::string keyopt = "ec_paramgen_curve:P-256";
    std::string existing;
    if (read_file(key, &existing)) {
      run({OPENSSL, "req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + cn});
    } else {
      run({OPENSSL, "req", "-newkey", "ec", "-pkeyopt", keyopt, "-nodes", "-keyout", key, "-out",
           csr, "-subj", "/CN=" + cn});
    }
    if (!write_file(ext, "subjectAltName=" + san + "\n")) error_ += "cannot write " + ext + "\n";
    run({OPENSSL, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", days, "-extfile", ext});
  }

  void run(const std::vector<std::string>& argv) {
    ChildResult r = run_child(argv);
    if (r.exit_code != 0) error_ += argv[1] + " " + argv[2] + ": " + r.err + "\n";
  }

  const std::string dir_;
  std::string error_;
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_TESTCERTS_H
