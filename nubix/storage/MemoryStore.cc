/*
 * Implements the "memorydb" store: each table is a shared map from flattened key to stored value.
 * MemoryTable fills in the byte-level reads, writes and removals that KeyValueTable builds on.
 * MemoryIterator walks the same map by key. The store keeps a name-to-rows map, and a table handle
 * holds a shared_ptr to its rows, so a handle survives del_table. The only filesystem work is
 * optionally locking or creating the store directory.
 */
#include "nubix/storage/MemoryStore.h"

#include <cstdint>
#include <cstring>

#include "nubix/storage/KeyValueTable.h"

namespace nubix {

namespace {

std::string as_string(const u_char* p, size_t len) {
  return std::string(reinterpret_cast<const char*>(p), len);
}

class MemoryTable : public KeyValueTable {
 public:
  MemoryTable(const char* logpath, const std::string& name, std::shared_ptr<MemoryStore::Rows> rows)
      : KeyValueTable("MemoryTable", logpath, name, KEY_BUF_SIZE), rows_(rows) {}

  size_t size() override { return rows_->size(); }
  DurableIterator* itr() override;

 protected:
  // Resets the buffer's length to 0, copies the row's bytes after it, then advances the length by
  // their size.
  int read_value(const u_char* key, size_t key_len, ExpandableBuffer* out) override {
    auto it = rows_->find(as_string(key, key_len));
    if (it == rows_->end()) return DS_NOTFOUND;
    out->set_len(0);
    memcpy(out->tail_buf(it->second.size()), it->second.data(), it->second.size());
    out->incr_len(it->second.size());
    return DS_OK;
  }

  // Without DS_CREATE, a missing key gives DS_NOTFOUND. With DS_CREATE|DS_EXCL, an existing key
  // gives DS_EXISTS. In every other case the row is inserted or overwritten.
  int write_value(const u_char* key, size_t key_len, const u_char* value, size_t value_len,
                  int flags) override {
    std::string k = as_string(key, key_len);
    auto it = rows_->find(k);
    if (it == rows_->end()) {
      if ((flags & DS_CREATE) == 0) return DS_NOTFOUND;
      rows_->emplace(k, as_string(value, value_len));
      return DS_OK;
    }
    if ((flags & DS_CREATE) != 0 && (flags & DS_EXCL) != 0) return DS_EXISTS;
    it->second.assign(reinterpret_cast<const char*>(value), value_len);
    return DS_OK;
  }

  int remove_value(const u_char* key, size_t key_len) override {
    return rows_->erase(as_string(key, key_len)) != 0 ? DS_OK : DS_NOTFOUND;
  }

 private:
  std::shared_ptr<MemoryStore::Rows> rows_;
};

// Walks the live rows by key, so entries added or removed meanwhile are
// seen or skipped as they are when next() reaches them.
class MemoryIterator : public KeyValueIterator {
 public:
  MemoryIterator(KeyValueTable* table, std::shared_ptr<MemoryStore::Rows> rows)
      : KeyValueIterator(table), rows_(rows), started_(false) {}

  int next() override {
    // upper_bound finds the first key after the last one returned, so erasing the current row
    // between calls cannot break the walk. started_, not an empty cur_key_, marks the first call.
    auto it = started_ ? rows_->upper_bound(cur_key_) : rows_->begin();
    started_ = true;
    if (it == rows_->end()) return DS_NOTFOUND;
    cur_key_ = it->first;
    return DS_OK;
  }

 private:
  std::shared_ptr<MemoryStore::Rows> rows_;
  bool started_;
};

DurableIterator* MemoryTable::itr() { return new MemoryIterator(this, rows_); }

}  // namespace

MemoryStore::MemoryStore(const char* logpath)
    : DurableStoreImpl("MemoryStore", logpath), next_txid_(0) {}

MemoryStore::~MemoryStore() {}

int MemoryStore::init(const StorageConfig& config) {
  // Nothing is stored on disk, but the front end keeps its clean-shutdown
  // marker in dbdir_, so the directory is locked like a file store's. A
  // store created afresh gets its directory; without init_ or
  // create_if_missing_ the directory is not required.
  if (config.dbdir_.empty()) return 0;
  bool exists = false;
  if (check_db_dir(config.dbdir_.c_str(), &exists) != 0) return DS_ERR;
  // An empty dbdir_, or a missing one that nobody asked to create, leaves the store without a
  // directory or lock.
  if (!exists && !config.init_ && !config.create_if_missing_) return 0;
  StorageConfig c = config;
  c.tidy_ = false;  // nothing of the memory store's lives there
  return open_db_dir(c, &lock_);
}

int MemoryStore::get_table(DurableTableImpl** table, const std::string& name, int flags,
                           PrototypeVector& prototypes) {
  (void)prototypes;
  if (!check_table_name(name)) return DS_ERR;
  auto it = tables_.find(name);
  if (it == tables_.end()) {
    if ((flags & DS_CREATE) == 0) return DS_NOTFOUND;
    // A new table starts with an empty row map that this handle and the store share.
    it = tables_.emplace(name, std::make_shared<Rows>()).first;
  } else if ((flags & DS_CREATE) != 0 && (flags & DS_EXCL) != 0) {
    return DS_EXISTS;
  }
  *table = new MemoryTable(logpath(), name, it->second);
  return DS_OK;
}

int MemoryStore::begin_transaction(void** txid) {
  *txid = reinterpret_cast<void*>(++next_txid_);
  return 0;
}

int MemoryStore::end_transaction(void* txid, bool be_durable) {
  (void)txid;
  (void)be_durable;
  return 0;
}

int MemoryStore::del_table(const std::string& name) {
  if (!check_table_name(name)) return DS_ERR;
  return tables_.erase(name) != 0 ? DS_OK : DS_NOTFOUND;
}

int MemoryStore::get_table_names(StringVector* names) {
  names->clear();
  for (const auto& t : tables_) names->push_back(t.first);
  return DS_OK;
}

std::string MemoryStore::get_info() {
  return "memorydb: " + std::to_string(tables_.size()) + " tables in memory";
}

}  // namespace nubix
