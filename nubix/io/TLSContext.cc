/*
 * Builds and holds the OpenSSL context for one side of a service and, for clients, a cache of
 * resumable sessions. new_server and new_client construct the object and pass it to make, which
 * calls build and deletes the object if no OpenSSL context results. reload builds a second context
 * from the same files and swaps it into ctx_ under lock_; new_ssl takes the same lock. OpenSSL
 * calls new_session_cb for each new client session, which files it under the string the connection
 * carries as its app data.
 */
#include "nubix/io/TLSContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "nubix/debug/Assert.h"

namespace nubix {

namespace {

// Names the session id of this service's sessions, so the server accepts
// only sessions it issued itself.
const unsigned char kSessionIdContext[] = "nubix";

}  // namespace

// Each ERR_get_error call pops one entry, so the queue is empty afterwards. Each reason is cut to
// 256 bytes by ERR_error_string_n.
std::string TLSContext::drain_errors(const char* fallback) {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

TLSContext::TLSContext(role_t role, bool verify, const std::string& cert_file,
                       const std::string& key_file, const std::string& ca_file)
    : Logger("TLSContext", "/nubix/io/tls/%s", role == SERVER ? "server" : "client"),
      role_(role),
      verify_(verify),
      cert_file_(cert_file),
      key_file_(key_file),
      ca_file_(ca_file),
      lock_("/nubix/io/tls", Mutex::TYPE_FAST, true, "TLSContext"),
      ctx_(nullptr) {}

// Each cached session holds one reference of its own, released here.
TLSContext::~TLSContext() {
  for (auto& entry : session_order_) SSL_SESSION_free(entry.second);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// On failure c is deleted, so the caller gets either a usable context or null, never a half-built
// object.
TLSContext* TLSContext::make(TLSContext* c, std::string* why) {
  std::string reason;
  c->ctx_ = c->build(&reason);
  if (c->ctx_ != nullptr) return c;
  if (c->log_enabled(LOG_ERR)) {
    c->logf(LOG_ERR, "TLS %s context: %s", c->role_ == SERVER ? "server" : "client",
            reason.c_str());
  }
  if (why != nullptr) *why = reason;
  delete c;
  return nullptr;
}

TLSContext* TLSContext::new_server(const std::string& cert_file, const std::string& key_file,
                                   std::string* why) {
  return make(new TLSContext(SERVER, false, cert_file, key_file, std::string()), why);
}

TLSContext* TLSContext::new_client(bool verify, const std::string& ca_file, std::string* why) {
  return make(new TLSContext(CLIENT, verify, std::string(), std::string(), ca_file), why);
}

SSL_CTX* TLSContext::build(std::string* why) {
  // Clearing first makes drain_errors report only what this build causes.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(role_ == SERVER ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) {
    *why = "SSL_CTX_new: " + drain_errors("failed");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes the connection without a close_notify is an end of
  // stream, not an error: mail protocols end their data explicitly.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // With these modes a write may return after part of the buffer, and a non-blocking retry may
  // pass the same data at a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Lets the static new_session_cb find this object from the SSL_CTX.
  SSL_CTX_set_app_data(ctx, this);

  if (role_ == SERVER) {
    // The size minus one leaves out the string's terminating NUL.
    SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof(kSessionIdContext) - 1);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file_.c_str()) != 1) {
      *why = "certificate " + cert_file_ + ": " + drain_errors("cannot be loaded");
    } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file_.c_str(), SSL_FILETYPE_PEM) != 1) {
      *why = "key " + key_file_ + ": " + drain_errors("cannot be loaded");
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
      *why = "key " + key_file_ + " does not match certificate " + cert_file_ + ": " +
             drain_errors("mismatch");
    } else {
      // Only reached when the chain, the key and their match all succeed; every failure falls
      // through to free ctx.
      return ctx;
    }
    SSL_CTX_free(ctx);
    return nullptr;
  }

  // An empty ca_file means the default verify paths. The CAs are loaded even when verify_ is off.
  int loaded = ca_file_.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                : SSL_CTX_load_verify_locations(ctx, ca_file_.c_str(), nullptr);
  if (loaded != 1) {
    *why = (ca_file_.empty() ? std::string("system CA store") : "CA file " + ca_file_) + ": " +
           drain_errors("cannot be loaded");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, verify_ ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // OpenSSL's own store is off, so client sessions are kept only through new_session_cb in this
  // object's cache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TLSContext::new_session_cb);
  return ctx;
}

int TLSContext::reload(std::string* why) {
  ASSERT(role_ == SERVER);
  std::string reason;
  // Built outside the lock, so reading the files does not hold up new_ssl.
  SSL_CTX* fresh = build(&reason);
  if (fresh == nullptr) {
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "TLS reload failed, keeping the current certificate: %s", reason.c_str());
    }
    if (why != nullptr) *why = reason;
    return -1;
  }
  SSL_CTX* old;
  {
    ScopeLock l(&lock_, "reload");
    old = ctx_;
    ctx_ = fresh;
  }
  // Connections made from the old context hold their own references.
  SSL_CTX_free(old);
  if (log_enabled(LOG_INFO)) {
    logf(LOG_INFO, "TLS certificate reloaded from %s and %s", cert_file_.c_str(),
         key_file_.c_str());
  }
  return 0;
}

SSL* TLSContext::new_ssl() {
  ScopeLock l(&lock_, "new_ssl");
  // SSL_new takes its own reference to ctx_. The lock keeps reload from freeing that context
  // between reading ctx_ and taking the reference.
  SSL* ssl = SSL_new(ctx_);
  ASSERTF(ssl != nullptr, "SSL_new: %s", drain_errors("out of memory").c_str());
  return ssl;
}

int TLSContext::new_session_cb(SSL* ssl, SSL_SESSION* sess) {
  TLSContext* self = static_cast<TLSContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const std::string* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
  // Returning 0 leaves the session with OpenSSL, which releases it. Sessions on connections
  // without a key string, or with an empty one, are never cached.
  if (self == nullptr || key == nullptr || key->empty() || !SSL_SESSION_is_resumable(sess)) {
    return 0;
  }
  self->put_session(*key, sess);
  return 1;  // the cache keeps the reference
}

void TLSContext::put_session(const std::string& key, SSL_SESSION* sess) {
  ScopeLock l(&lock_, "put_session");
  auto it = session_map_.find(key);
  // A second session under the same key releases the first.
  if (it != session_map_.end()) {
    SSL_SESSION_free(it->second->second);
    session_order_.erase(it->second);
    session_map_.erase(it);
  }
  // Evicts from the front, the oldest inserted, until there is room. get_session does not move an
  // entry, so order is by insertion, not by use.
  while (session_order_.size() >= SESSION_CACHE_MAX) {
    SSL_SESSION_free(session_order_.front().second);
    session_map_.erase(session_order_.front().first);
    session_order_.pop_front();
  }
  session_order_.emplace_back(key, sess);
  // List iterators stay valid when other elements are erased, so the stored iterator stays usable
  // until its own entry goes.
  session_map_[key] = std::prev(session_order_.end());
}

SSL_SESSION* TLSContext::get_session(const std::string& key) {
  ScopeLock l(&lock_, "get_session");
  auto it = session_map_.find(key);
  if (it == session_map_.end()) return nullptr;
  SSL_SESSION* sess = it->second->second;
  // The caller gets its own reference, so an eviction while it is in use does not free the session
  // under it.
  SSL_SESSION_up_ref(sess);
  return sess;
}

size_t TLSContext::sessions() const {
  ScopeLock l(&lock_, "sessions");
  return session_order_.size();
}

}  // namespace nubix
