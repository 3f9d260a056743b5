/*
 * Keeps a table that maps user names to crypt(3) hash strings read from a file, and checks
 * passwords against it. load() reads the whole file through SecretFile, parses it into a fresh
 * table and swaps the shared pointer under lock_. check() copies that pointer under the same lock
 * and then works without it, so a reload never changes a table a check is reading. The first valid
 * hash is also stored under ":dummy", and an unknown user's password is hashed with it.
 */
#include "nubix/util/PasswordFile.h"

#include <crypt.h>
#include <string.h>

#include <cstdlib>

#include "nubix/debug/Assert.h"
#include "nubix/util/SASL.h"
#include "nubix/util/SecretFile.h"

namespace nubix {

namespace {

// The key under which the table keeps the setting an unknown user's
// password is hashed with (a name no line can give: it has a ':').
const char kDummyKey[] = ":dummy";

// crypt_data is large (tens of kB): one on the heap per check, wiped after.
struct CryptScratch {
  CryptScratch() : data(static_cast<crypt_data*>(calloc(1, sizeof(crypt_data)))) {
    ASSERT(data != nullptr);
  }
  ~CryptScratch() {
    // Wipes the crypt state, which holds values derived from the password, before the block goes
    // back to the allocator.
    explicit_bzero(data, sizeof(*data));
    free(data);
  }
  crypt_data* const data;
};

}  // namespace

PasswordFile::PasswordFile(const std::string& path)
    : Logger("PasswordFile", "/nubix/util/passwd"),
      path_(path),
      lock_("/nubix/util/passwd", Mutex::TYPE_FAST, true, "PasswordFile"),
      table_(std::make_shared<table_t>()) {}

bool PasswordFile::equal_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The volatile accumulator and the OR over every byte keep the loop to the full length with no
  // early exit, so the time depends only on the length.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

int PasswordFile::load(std::string* why) {
  std::string text, reason;
  if (SecretFile::read(path_, SecretFile::ANY_OWNER, &text, &reason) != 0) {
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "password file not loaded, keeping the previous one: %s", reason.c_str());
    }
    if (why != nullptr) *why = reason;
    return -1;
  }
  auto table = std::make_shared<table_t>();
  size_t pos = 0;
  // lineno counts every line, skipped or not, so the warnings name the right line. pos = end + 1
  // past the last line ends the loop.
  for (int lineno = 1; pos < text.size(); ++lineno) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line(text, pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    const char* bad = nullptr;
    if (colon == std::string::npos || colon == 0) {
      bad = "not \"user:hash\"";
    } else if (crypt_checksalt(line.c_str() + colon + 1) != CRYPT_SALT_OK) {
      bad = "the hash is not of a supported method (use yescrypt or SHA-512 crypt)";
    }
    if (bad != nullptr) {
      if (log_enabled(LOG_WARN)) {
        logf(LOG_WARN, "%s line %d skipped: %s", path_.c_str(), lineno, bad);
      }
    } else {
      std::string user(line, 0, colon);
      if (table->count(user) == 0) {
        (*table)[user] = line.substr(colon + 1);
        // Only the first valid line sets the dummy, so the method and cost used for unknown users
        // follow that line's hash.
        if (table->count(kDummyKey) == 0) (*table)[kDummyKey] = line.substr(colon + 1);
      }
    }
    SASL::wipe(&line);
  }
  SASL::wipe(&text);
  // Subtracts one for the dummy entry, which exists whenever any user does.
  size_t users = table->empty() ? 0 : table->size() - 1;
  {
    ScopeLock l(&lock_, "load");
    table_ = table;
  }
  if (log_enabled(LOG_INFO)) logf(LOG_INFO, "%s: %zu users", path_.c_str(), users);
  return 0;
}

bool PasswordFile::check(const std::string& user, const std::string& password) const {
  std::shared_ptr<const table_t> table;
  {
    ScopeLock l(&lock_, "check");
    table = table_;
  }
  // A name containing ':' is looked up as unknown, so it can never reach the dummy key itself.
  auto it = user.find(':') == std::string::npos ? table->find(user) : table->end();
  bool known = it != table->end();
  if (!known) it = table->find(kDummyKey);
  if (it == table->end()) return false;  // nobody is listed
  const std::string& hash = it->second;
  CryptScratch scratch;
  const char* out = crypt_rn(password.c_str(), hash.c_str(), scratch.data, sizeof(*scratch.data));
  // A password with a NUL byte would be cut short by crypt: never a match.
  bool match = out != nullptr && equal_secret(out, hash) &&
               password.find('\0') == std::string::npos;
  // An unknown user still costs a full crypt_rn call against the dummy hash, but always fails
  // here.
  return known && match;
}

size_t PasswordFile::users() const {
  ScopeLock l(&lock_, "users");
  return table_->empty() ? 0 : table_->size() - 1;
}

}  // namespace nubix
