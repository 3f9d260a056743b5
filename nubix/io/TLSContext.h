// TLSContext: the settings shared by the TLS connections of one side of a
// service, built on OpenSSL.
//
// A server context holds a certificate chain and its private key (PEM
// files) and can reload them from disk while connections are open: a
// reload builds a whole new OpenSSL context and swaps it in, so connections
// started before keep the one they began with (each holds a reference to it)
// and new ones get the new certificate. A reload that fails leaves the
// current context in place and logs why.
//
// A client context verifies the peer's chain against a CA file or the
// system's store when verification is on, and keeps the sessions of the
// servers it talked to (keyed by the name the TLSClient gives it) so a
// client that reconnects resumes its session instead of a full handshake.
// The cache is bounded; the oldest sessions go first.
//
// Both sides speak TLS 1.2 or later with the system's default ciphers.
//
// Threads: any thread may create connections (new_ssl) while another
// reloads; the context must outlive the TLSClient objects made from it.
#ifndef NUBIX_IO_TLSCONTEXT_H
#define NUBIX_IO_TLSCONTEXT_H

#include <list>
#include <map>
#include <string>

#include "nubix/debug/Logger.h"
#include "nubix/thread/Mutex.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace nubix {

class TLSContext : public Logger {
 public:
  typedef enum {
    SERVER = 0,
    CLIENT = 1,
  } role_t;

  // Sessions a client context keeps at most.
  static const size_t SESSION_CACHE_MAX = 256;

  // A server context from PEM files (the certificate file may hold the
  // chain after the leaf). Null on failure, with the reason in *why (which
  // may be null) and in the log.
  static TLSContext* new_server(const std::string& cert_file, const std::string& key_file,
                                std::string* why = nullptr);

  // A client context. verify: refuse a peer whose chain does not lead to a
  // trusted CA or whose certificate is not for the name asked for (see
  // TLSClient::set_peer_name). ca_file: the trusted CAs in PEM; empty means
  // the system's store. Null on failure with the reason, as above.
  static TLSContext* new_client(bool verify, const std::string& ca_file = std::string(),
                                std::string* why = nullptr);

  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  role_t role() const { return role_; }
  bool verify() const { return verify_; }

  // Server: reads the certificate and key files again. 0 when the new pair
  // is in use; -1 when it could not be loaded (the reason is logged and put
  // in *why), and the previous certificate stays in use.
  int reload(std::string* why = nullptr);

  // A new OpenSSL connection object on the current context; the caller owns
  // it (SSL_free). Used by TLSClient.
  SSL* new_ssl();

  // Client session cache. get_session returns a session kept under key with
  // a reference for the caller (SSL_SESSION_free), or null.
  SSL_SESSION* get_session(const std::string& key);
  // Keeps sess (whose reference passes to the cache) under key, replacing an
  // older one.
  void put_session(const std::string& key, SSL_SESSION* sess);
  // Sessions kept now.
  size_t sessions() const;

  // Drains the calling thread's OpenSSL error queue into one text (the
  // reasons joined by "; "), or fallback when the queue is empty.
  static std::string drain_errors(const char* fallback);

 private:
  TLSContext(role_t role, bool verify, const std::string& cert_file,
             const std::string& key_file, const std::string& ca_file);

  // Builds c's OpenSSL context: c, or null (c deleted) with the reason.
  static TLSContext* make(TLSContext* c, std::string* why);
  // A new OpenSSL context from the files; null with the reason in *why.
  SSL_CTX* build(std::string* why);

  static int new_session_cb(SSL* ssl, SSL_SESSION* sess);

  const role_t role_;
  const bool verify_;
  const std::string cert_file_;
  const std::string key_file_;
  const std::string ca_file_;

  // Guards ctx_ and the session cache.
  mutable Mutex lock_;
  SSL_CTX* ctx_;
  // Oldest first; the map points into the list.
  std::list<std::pair<std::string, SSL_SESSION*>> session_order_;
  std::map<std::string, std::list<std::pair<std::string, SSL_SESSION*>>::iterator> session_map_;
};

}  // namespace nubix

#endif  // NUBIX_IO_TLSCONTEXT_H
