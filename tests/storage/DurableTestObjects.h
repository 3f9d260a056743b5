// Keys, values and a store opener shared by the durable store tests.
#ifndef NUBIX_TESTS_STORAGE_DURABLETESTOBJECTS_H
#define NUBIX_TESTS_STORAGE_DURABLETESTOBJECTS_H

#include <sys/types.h>

#include <memory>
#include <string>

#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/serialize/SerializeAction.h"
#include "nubix/storage/DurableStore.h"
#include "nubix/storage/StorageConfig.h"
#ifdef NUBIX_TEST_POSTGRESQL
#include "tests/support/PostgreSQLServer.h"
#endif

namespace nubix {
namespace test {

struct TestKey : public SerializableObject {
  std::string k;
  TestKey() {}
  explicit TestKey(const std::string& s) : k(s) {}
  void serialize(SerializeAction* a) override { a->process("k", &k); }
  // The flattened form, as the stores compare keys.
  std::string flat() const {
    ExpandableBuffer b;
    Marshal m(Serialize::CONTEXT_LOCAL, &b);
    m.action(this);
    return std::string(b.raw_buf(), b.len());
  }
};

struct TestValue : public SerializableObject {
  u_int32_t n = 0;
  std::string s;
  TestValue() {}
  TestValue(u_int32_t n_, const std::string& s_) : n(n_), s(s_) {}
  void serialize(SerializeAction* a) override {
    a->process("n", &n);
    a->process("s", &s);
  }
  bool operator==(const TestValue& o) const { return n == o.n && s == o.s; }
};

// A second type for multi-type tables.
struct OtherValue : public SerializableObject {
  u_int64_t x = 0;
  void serialize(SerializeAction* a) override { a->process("x", &x); }
};

// The configuration of a store of type in dir (created afresh when init).
inline StorageConfig store_config(const std::string& type, const std::string& dir, bool init) {
  StorageConfig c("test", type, "testdb", dir);
  c.init_ = init;
#ifdef NUBIX_TEST_POSTGRESQL
  if (type == "postgresql") PostgreSQLServer::shared()->configure(&c);
#endif
  return c;
}

// Opens a store; null (with a test failure) when create_store fails.
inline std::unique_ptr<DurableStore> open_store(const StorageConfig& c, bool* clean = nullptr) {
  std::unique_ptr<DurableStore> s(new DurableStore("/test/durable"));
  if (s->create_store(c, clean) != DS_OK) return nullptr;
  return s;
}

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_STORAGE_DURABLETESTOBJECTS_H
