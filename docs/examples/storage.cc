// Durable objects: a table of accounts in a DurableStore, written in
// transactions, read back, listed in key order, and found again after the
// store is closed and reopened (with the clean-shutdown check).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "nubix/debug/Log.h"
#include "nubix/serialize/SerializableObject.h"
#include "nubix/serialize/SerializeAction.h"
#include "nubix/storage/DurableStore.h"
#include "nubix/storage/DurableStoreImpl.h"
#include "nubix/storage/StorageConfig.h"

namespace {

// Keys are flattened to their binary form, and a table iterates in the
// byte order of that form: big-endian integers list in numeric order.
struct AccountKey : public nubix::SerializableObject {
  explicit AccountKey(u_int32_t id = 0) : id_(id) {}
  u_int32_t id_;
  void serialize(nubix::SerializeAction* a) override { a->process("id", &id_); }
};

struct Account : public nubix::SerializableObject {
  std::string owner_;
  u_int64_t balance_ = 0;
  void serialize(nubix::SerializeAction* a) override {
    a->process("owner", &owner_);
    a->process("balance", &balance_);
  }
};

// Opens the store and its table; false on failure (already logged).
bool open(const std::string& dir, bool fresh, std::unique_ptr<nubix::DurableStore>* store,
          std::unique_ptr<nubix::StaticTypedDurableTable>* table, bool* clean) {
  // "filesysdb" keeps one file per value; "berkeleydb" and "memorydb"
  // take the same calls.
  nubix::StorageConfig config("storage-example", "filesysdb", "accounts", dir);
  config.init_ = fresh;              // create the directory the first time
  config.leave_clean_file_ = true;   // tell a crash from an orderly stop
  store->reset(new nubix::DurableStore("/example/store"));
  if ((*store)->create_store(config, clean) != nubix::DS_OK) return false;
  nubix::StaticTypedDurableTable* t = nullptr;
  if ((*store)->get_table(&t, "accounts", nubix::DS_CREATE, nullptr) != nubix::DS_OK) return false;
  table->reset(t);  // the handle is ours, and must go before the store
  return true;
}

}  // namespace

int main() {
  nubix::Log::init("-", nubix::LOG_WARN, "", "/nonexistent");
  char tmp[] = "/tmp/nubix-storage-example-XXXXXX";
  if (mkdtemp(tmp) == nullptr) return 1;
  const std::string dir = std::string(tmp) + "/store";

  std::unique_ptr<nubix::DurableStore> store;
  std::unique_ptr<nubix::StaticTypedDurableTable> table;
  bool clean = false;
  if (!open(dir, true, &store, &table, &clean)) return 1;

  const char* owners[] = {"carol", "dave", "erin"};
  if (store->begin_transaction(nullptr) != nubix::DS_OK) return 1;
  for (u_int32_t id = 3; id >= 1; --id) {
    Account acct;
    acct.owner_ = owners[id - 1];
    acct.balance_ = 100 * id;
    // DS_CREATE | DS_EXCL: a new entry only; DS_CREATE: create or replace.
    if (table->put(AccountKey(id), &acct, nubix::DS_CREATE | nubix::DS_EXCL) != nubix::DS_OK) {
      return 1;
    }
  }
  if (store->end_transaction() != nubix::DS_OK) return 1;  // durable once this returns

  // Closing in order: the table handle first, then the store, which
  // writes the clean-shutdown marker.
  table.reset();
  store.reset();

  if (!open(dir, false, &store, &table, &clean) || !clean) return 1;
  Account got;
  if (table->get(AccountKey(2), &got) != nubix::DS_OK || got.owner_ != "dave") return 1;
  if (table->get(AccountKey(9), &got) != nubix::DS_NOTFOUND) return 1;

  std::unique_ptr<nubix::DurableIterator> it(table->itr());
  if (!it) return 1;
  u_int32_t expect = 1;
  while (it->next() == nubix::DS_OK) {
    AccountKey key;
    Account acct;
    if (it->get_key(&key) != nubix::DS_OK || key.id_ != expect++) return 1;
    if (table->get(key, &acct) != nubix::DS_OK) return 1;
    printf("%u %s %llu\n", key.id_, acct.owner_.c_str(),
           static_cast<unsigned long long>(acct.balance_));
  }
  it.reset();
  table.reset();
  store.reset();
  std::string rm = std::string("rm -rf ") + tmp;
  return expect == 4 && system(rm.c_str()) == 0 ? 0 : 1;
}
