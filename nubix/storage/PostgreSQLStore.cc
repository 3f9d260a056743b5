/*
 * Implements the "postgresql" durable store. A catalog table, <schema>.tables, maps each table
 * name to a bigserial id, and the table's rows live in t<id> as bytea key/value pairs. One
 * PostgreSQLSession holds the connection, the quoted schema and the transaction flags, shared by
 * shared_ptr among the store, its tables and its iterators. After the store's destructor closes
 * the session, those holders get DS_ERR. Keys and values from KeyValueTable travel as binary
 * parameters. Catalog changes go through CatalogChange, which uses the caller's open transaction
 * or opens one of its own.
 */
#include "nubix/storage/PostgreSQLStore.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nubix/debug/Assert.h"
#include "nubix/serialize/PostgreSQLImplementation.h"
#include "nubix/storage/KeyValueTable.h"
#include "nubix/util/FileUtils.h"

namespace nubix {

const char* const PostgreSQLStore::DEFAULT_SCHEMA = "nubix";

// What the store, its tables and iterators share: the connection, the
// schema and the state of the open transaction.
class PostgreSQLSession : public Logger {
 public:
  // How a statement that meets a lost connection outside a transaction is
  // treated: run once more on a new connection, or reported.
  enum rerun_t { RERUN, ONCE };

  explicit PostgreSQLSession(const char* logpath)
      : Logger("PostgreSQLStore", "%s", logpath),
        pg_(logpath),
        open_(true),
        in_tx_(false),
        tx_cut_(false),
        next_txid_(0) {}

  // Runs stmt with n binary values: DS_OK or DS_ERR (logged).
  int run(const char* stmt, int n, const u_char* const* values, const size_t* lengths,
          bool binary_result, rerun_t rerun) {
    if (!open_) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "store is closed");
      return DS_ERR;
    }
    if (tx_cut_) return DS_ERR;  // the rest of a transaction the loss cut
    // Outside a transaction, a lost connection is re-established first; a statement that then
    // fails on a dropped connection is run once more on a new one, but only for RERUN. Inside a
    // transaction nothing is retried: the loss sets tx_cut_, and every later statement returns
    // DS_ERR until commit or rollback, since the server dropped the transaction's work with the
    // connection.
    if (!in_tx_ && pg_.connection_lost() && pg_.reconnect() != 0) return DS_ERR;
    if (exec(stmt, n, values, lengths, binary_result) == 0) return DS_OK;
    if (!pg_.connection_lost()) return DS_ERR;
    if (in_tx_) {
      tx_cut_ = true;
      if (log_enabled(LOG_WARN)) logf(LOG_WARN, "connection lost: the open transaction is cut");
      return DS_ERR;
    }
    if (rerun != RERUN || pg_.reconnect() != 0) return DS_ERR;
    return exec(stmt, n, values, lengths, binary_result) == 0 ? DS_OK : DS_ERR;
  }
  int run(const std::string& stmt, rerun_t rerun, bool binary_result = false) {
    return run(stmt.c_str(), 0, nullptr, nullptr, binary_result, rerun);
  }
  int run(const std::string& stmt, const u_char* value, size_t len, bool binary_result,
          rerun_t rerun) {
    return run(stmt.c_str(), 1, &value, &len, binary_result, rerun);
  }

  // Schema changes are not prepared: they run once.
  int ddl(const std::string& stmt) {
    // DDL is never run again; a loss inside a transaction still cuts it, as in run.
    if (!open_ || tx_cut_) return DS_ERR;
    if (pg_.exec_query(stmt.c_str()) == 0) return DS_OK;
    if (in_tx_ && pg_.connection_lost()) tx_cut_ = true;
    return DS_ERR;
  }

  int begin() {
    if (in_tx_) {
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "transaction already open");
      return DS_ERR;
    }
    // BEGIN may reconnect first because no transaction is open yet.
    if (run("BEGIN", RERUN) != DS_OK) return DS_ERR;
    in_tx_ = true;
    tx_cut_ = false;
    return DS_OK;
  }

  // Commits the open transaction (none open: DS_OK); DS_ERR when it was
  // cut, failed or the commit did not reach the server.
  int commit(bool durable) {
    if (!in_tx_) return DS_OK;
    int ret = tx_cut_ ? DS_ERR : DS_OK;
    // SET LOCAL lasts only for this transaction, so a non-durable commit does not wait for the WAL
    // flush, and the session setting stays unchanged.
    if (ret == DS_OK && !durable) ret = run("SET LOCAL synchronous_commit TO off", ONCE);
    if (ret == DS_OK) ret = run("COMMIT", ONCE);
    // COMMIT of a transaction the server had already aborted succeeds with the tag ROLLBACK, hence
    // this status check.
    if (ret == DS_OK && strcmp(pg_.command_status(), "COMMIT") != 0) {
      // A statement failed earlier; the server rolled everything back.
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "transaction failed and was rolled back");
      ret = DS_ERR;
    }
    // Ends a transaction the server still has open after a failed step, if the connection is still
    // there. The flags are cleared on every path so that the next begin can run.
    if (ret != DS_OK && pg_.in_transaction() && !pg_.connection_lost()) run("ROLLBACK", ONCE);
    in_tx_ = false;
    tx_cut_ = false;
    return ret;
  }

  void rollback() {
    if (!in_tx_) return;
    // A cut transaction has nothing left on the server to roll back.
    if (!tx_cut_) run("ROLLBACK", ONCE);
    in_tx_ = false;
    tx_cut_ = false;
  }

  bool in_tx() const { return in_tx_; }

  // The first cell of the current result as bytes; false when there is no row.
  bool cell(int row, const u_char** bytes, size_t* len) {
    // A NULL cell gives false. result_length supplies the byte count that binary values, which may
    // contain zero bytes, need.
    const char* v = pg_.result_field(row, 0);
    if (v == nullptr) return false;
    *bytes = reinterpret_cast<const u_char*>(v);
    *len = pg_.result_length(row, 0);
    return true;
  }

  // The name of table id, quoted, within the schema.
  std::string table(int64_t id) const { return schema_ + ".t" + std::to_string(id); }

  PostgreSQLImplementation pg_;
  std::string schema_name_;
  std::string schema_;  // quoted
  std::string where_;   // server and database, for get_info
  bool open_;
  bool in_tx_;
  bool tx_cut_;
  uintptr_t next_txid_;

 private:
  int exec(const char* stmt, int n, const u_char* const* values, const size_t* lengths,
           bool binary_result) {
    // Statements of the store take at most two values.
    ASSERT(n <= 2);
    // Every parameter goes in binary format with an explicit length, so bytea keys and values pass
    // as raw bytes.
    int lens[2] = {0, 0};
    const int formats[2] = {1, 1};
    for (int i = 0; i < n; ++i) lens[i] = static_cast<int>(lengths[i]);
    return pg_.exec_params(stmt, n, reinterpret_cast<const char* const*>(values), lens, formats,
                           binary_result);
  }
};

namespace {

const size_t ITERATOR_BATCH = 256;

const u_char* name_bytes(const std::string& name) {
  return reinterpret_cast<const u_char*>(name.data());
}

// Keys in order, ITERATOR_BATCH at a time, each batch after the last key
// seen; entries added or removed meanwhile are seen or skipped as they are
// when the walk reaches them.
class PostgreSQLIterator : public KeyValueIterator {
 public:
  // kv: the table walked, not owned (the iterator's value reads go
  // through it); table: its name in statements.
  PostgreSQLIterator(KeyValueTable* kv, std::shared_ptr<PostgreSQLSession> s,
                     const std::string& table)
      : KeyValueIterator(kv),
        s_(s),
        first_("SELECT k FROM " + table + " ORDER BY k LIMIT " + std::to_string(ITERATOR_BATCH)),
        after_("SELECT k FROM " + table + " WHERE k > $1 ORDER BY k LIMIT " +
               std::to_string(ITERATOR_BATCH)),
        started_(false),
        last_batch_(false),
        pos_(0) {}

  // The first batch: DS_OK or DS_ERR.
  int fetch() {
    // Serves every batch, not only the first: later ones use after_ with the last key handed out,
    // so keys deleted meanwhile do not disturb the walk.
    int ret = started_ ? s_->run(after_, name_bytes(cur_key_), cur_key_.size(), true,
                                 PostgreSQLSession::RERUN)
                       : s_->run(first_, PostgreSQLSession::RERUN, true);
    if (ret != DS_OK) return ret;
    started_ = true;
    batch_.clear();
    pos_ = 0;
    const int rows = s_->pg_.num_tuples();
    for (int r = 0; r < rows; ++r) {
      const u_char* k;
      size_t len;
      if (s_->cell(r, &k, &len)) batch_.emplace_back(reinterpret_cast<const char*>(k), len);
    }
    // A short batch means the table ran out. 600 keys give batches of 256, 256 and 88. With
    // exactly 512 keys, a third fetch returns no rows and next gives DS_NOTFOUND.
    last_batch_ = batch_.size() < ITERATOR_BATCH;
    return DS_OK;
  }

  int next() override {
    if (pos_ == batch_.size()) {
      if (last_batch_) return DS_NOTFOUND;
      int ret = fetch();
      if (ret != DS_OK) return ret;
      if (batch_.empty()) return DS_NOTFOUND;
    }
    cur_key_ = batch_[pos_++];
    return DS_OK;
  }

 private:
  std::shared_ptr<PostgreSQLSession> s_;
  const std::string first_;
  const std::string after_;
  bool started_;
  bool last_batch_;
  std::vector<std::string> batch_;
  size_t pos_;
};

class PostgreSQLTable : public KeyValueTable {
 public:
  PostgreSQLTable(const char* logpath, const std::string& name,
                  std::shared_ptr<PostgreSQLSession> s, int64_t id)
      : KeyValueTable("PostgreSQLTable", logpath, name, KEY_BUF_SIZE),
        s_(s),
        table_(s->table(id)),
        get_("SELECT v FROM " + table_ + " WHERE k = $1"),
        update_("UPDATE " + table_ + " SET v = $2 WHERE k = $1"),
        upsert_("INSERT INTO " + table_ + " (k, v) VALUES ($1, $2) ON CONFLICT (k) DO UPDATE SET v = EXCLUDED.v"),
        insert_("INSERT INTO " + table_ + " (k, v) VALUES ($1, $2) ON CONFLICT (k) DO NOTHING"),
        delete_("DELETE FROM " + table_ + " WHERE k = $1"),
        count_("SELECT count(*) FROM " + table_) {}

  size_t size() override {
    // A failed count reads as 0, like an empty table.
    if (s_->run(count_, PostgreSQLSession::RERUN) != DS_OK) return 0;
    const char* n = s_->pg_.result_field(0, 0);
    return n != nullptr ? static_cast<size_t>(strtoull(n, nullptr, 10)) : 0;
  }

  DurableIterator* itr() override {
    PostgreSQLIterator* it = new PostgreSQLIterator(this, s_, table_);
    // A failing first query yields a null iterator.
    if (it->fetch() != DS_OK) {
      delete it;
      return nullptr;
    }
    return it;
  }

 protected:
  int read_value(const u_char* key, size_t key_len, ExpandableBuffer* out) override {
    // Reads may be rerun on a new connection. The cell comes back binary, so its bytes are exactly
    // the stored value.
    if (s_->run(get_, key, key_len, true, PostgreSQLSession::RERUN) != DS_OK) return DS_ERR;
    const u_char* v;
    size_t len;
    if (!s_->cell(0, &v, &len)) return DS_NOTFOUND;
    out->set_len(0);
    memcpy(out->tail_buf(len), v, len);
    out->incr_len(len);
    return DS_OK;
  }

  int write_value(const u_char* key, size_t key_len, const u_char* value, size_t value_len,
                  int flags) override {
    const bool create = (flags & DS_CREATE) != 0;
    const bool excl = create && (flags & DS_EXCL) != 0;
    // No DS_CREATE updates only an existing row (0 rows: DS_NOTFOUND). DS_CREATE|DS_EXCL inserts
    // or does nothing (0 rows: DS_EXISTS). DS_CREATE alone upserts. Writes run ONCE, never
    // repeated on a new connection.
    const std::string& stmt = !create ? update_ : excl ? insert_ : upsert_;
    const u_char* values[] = {key, value};
    const size_t lengths[] = {key_len, value_len};
    if (s_->run(stmt.c_str(), 2, values, lengths, false, PostgreSQLSession::ONCE) != DS_OK) {
      return DS_ERR;
    }
    if (s_->pg_.affected_rows() != 0) return DS_OK;
    return excl ? DS_EXISTS : DS_NOTFOUND;
  }

  int remove_value(const u_char* key, size_t key_len) override {
    if (s_->run(delete_, key, key_len, false, PostgreSQLSession::ONCE) != DS_OK) return DS_ERR;
    return s_->pg_.affected_rows() != 0 ? DS_OK : DS_NOTFOUND;
  }

 private:
  std::shared_ptr<PostgreSQLSession> s_;
  const std::string table_;
  const std::string get_, update_, upsert_, insert_, delete_, count_;
};

// Runs a catalog change in a transaction of its own, or in the caller's
// open one.
class CatalogChange {
 public:
  // own_ is true when no transaction was open. The destructor rolls back only that transaction,
  // and only if commit was never reached, so a caller's early return undoes its catalog work.
  explicit CatalogChange(PostgreSQLSession* s) : s_(s), own_(!s->in_tx()), ok_(false) {}
  ~CatalogChange() {
    if (own_ && !ok_) s_->rollback();
  }
  int begin() { return own_ ? s_->begin() : DS_OK; }
  int commit() {
    // ok_ is set first, so the destructor never rolls back, whatever commit returns.
    ok_ = true;
    return own_ ? s_->commit(true) : DS_OK;
  }

 private:
  PostgreSQLSession* const s_;
  const bool own_;
  bool ok_;
};

}  // namespace

PostgreSQLStore::PostgreSQLStore(const char* logpath)
    : DurableStoreImpl("PostgreSQLStore", logpath),
      session_(std::make_shared<PostgreSQLSession>(logpath)) {}

PostgreSQLStore::~PostgreSQLStore() {
  // open_ = false makes tables and iterators that still share the session get DS_ERR.
  session_->rollback();
  session_->pg_.close();
  session_->open_ = false;
}

int PostgreSQLStore::init(const StorageConfig& config) {
  PostgreSQLSession* s = session_.get();
  // An empty schema option selects DEFAULT_SCHEMA; an empty quoted result means the name was
  // refused.
  s->schema_name_ = config.schema_.empty() ? DEFAULT_SCHEMA : config.schema_;
  s->schema_ = PostgreSQLImplementation::quote_identifier(s->schema_name_);
  if (s->schema_.empty()) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "invalid schema name '%s'", s->schema_name_.c_str());
    return DS_ERR;
  }
  PostgreSQLImplementation::Settings settings;
  if (!config.server_host_.empty()) settings.emplace_back("host", config.server_host_);
  if (config.server_port_ != 0) settings.emplace_back("port", std::to_string(config.server_port_));
  if (!config.dbname_.empty()) settings.emplace_back("dbname", config.dbname_);
  if (!config.server_user_.empty()) settings.emplace_back("user", config.server_user_);
  if (!config.cmd_.empty()) settings.emplace_back("application_name", config.cmd_);
  settings.emplace_back("connect_timeout", "10");
  s->where_ = (config.server_host_.empty() ? "(default host)" : config.server_host_) + ":" +
              (config.server_port_ != 0 ? std::to_string(config.server_port_) : "(default port)") +
              " database " + (config.dbname_.empty() ? "(default)" : config.dbname_);
  if (s->pg_.connect(settings) != 0) return DS_ERR;
  if (prepare_schema(config) != DS_OK) return DS_ERR;

  // The front end's clean-shutdown marker is a local file.
  if (!config.init_ || config.dbdir_.empty()) return 0;
  bool exists = false;
  if (check_db_dir(config.dbdir_.c_str(), &exists) != 0) return DS_ERR;
  // Reached only with init_ and a dbdir_. A missing directory is made, and its parent is synced so
  // that the new entry persists.
  if (!exists) {
    if (create_db_dir(config.dbdir_.c_str()) != 0) return DS_ERR;
    FileUtils::sync_parent_dir(config.dbdir_);
  }
  return 0;
}

int PostgreSQLStore::prepare_schema(const StorageConfig& config) {
  PostgreSQLSession* s = session_.get();
  const char* name = s->schema_name_.c_str();
  // Counts down tidy_wait_ seconds with a warning each second, then drops the schema with
  // everything in it.
  if (config.tidy_) {
    for (int i = config.tidy_wait_; i > 0; --i) {
      if (log_enabled(LOG_WARN)) logf(LOG_WARN, "DROPPING SCHEMA %s IN %d SECONDS", name, i);
      sleep(1);
    }
    if (log_enabled(LOG_NOTICE)) logf(LOG_NOTICE, "tidy option dropping schema '%s'", name);
    if (s->ddl("DROP SCHEMA IF EXISTS " + s->schema_ + " CASCADE") != DS_OK) return DS_ERR;
  }
  if (config.init_) {
    // Several processes may create the same store at once.
    CatalogChange change(s);
    if (change.begin() != DS_OK) return DS_ERR;
    // The advisory lock on a hash of the schema name holds until this transaction ends, so a
    // concurrent init waits and then finds the schema and catalog already there.
    if (s->run("SELECT pg_advisory_xact_lock(hashtext($1))", name_bytes(s->schema_name_),
               s->schema_name_.size(), false, PostgreSQLSession::ONCE) != DS_OK ||
        s->ddl("CREATE SCHEMA IF NOT EXISTS " + s->schema_) != DS_OK ||
        s->ddl("CREATE TABLE IF NOT EXISTS " + s->schema_ +
               ".tables (name bytea PRIMARY KEY, id bigserial UNIQUE NOT NULL)") != DS_OK) {
      return DS_ERR;
    }
    return change.commit();
  }
  const std::string catalog = s->schema_ + ".tables";
  // Without init_ the store must already exist. to_regclass gives NULL rather than an error for a
  // missing table.
  if (s->run("SELECT to_regclass($1) IS NOT NULL", name_bytes(catalog), catalog.size(), false,
             PostgreSQLSession::RERUN) != DS_OK) {
    return DS_ERR;
  }
  const char* found = s->pg_.result_field(0, 0);
  if (found == nullptr || found[0] != 't') {
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "no store in schema %s on %s (init creates one)", name, s->where_.c_str());
    }
    return DS_ERR;
  }
  return DS_OK;
}

int PostgreSQLStore::get_table(DurableTableImpl** table, const std::string& name, int flags,
                               PrototypeVector& prototypes) {
  (void)prototypes;
  if (!check_table_name(name)) return DS_ERR;
  PostgreSQLSession* s = session_.get();
  const std::string find = "SELECT id FROM " + s->schema_ + ".tables WHERE name = $1";
  const bool create = (flags & DS_CREATE) != 0;
  CatalogChange change(s);
  if (create) {
    // The lock orders creators of the same table in several processes.
    if (change.begin() != DS_OK ||
        s->ddl("LOCK TABLE " + s->schema_ + ".tables IN SHARE ROW EXCLUSIVE MODE") != DS_OK) {
      return DS_ERR;
    }
  }
  if (s->run(find, name_bytes(name), name.size(), false, PostgreSQLSession::RERUN) != DS_OK) {
    return DS_ERR;
  }
  const char* idtext = s->pg_.result_field(0, 0);
  // A missing row reads as id 0; bigserial ids start at 1.
  int64_t id = idtext != nullptr ? strtoll(idtext, nullptr, 10) : 0;
  if (id == 0 && !create) return DS_NOTFOUND;
  // DS_CREATE|DS_EXCL on an existing name returns DS_EXISTS, and CatalogChange rolls back the
  // transaction it opened.
  if (id != 0 && create && (flags & DS_EXCL) != 0) return DS_EXISTS;
  if (id == 0) {
    if (s->run("INSERT INTO " + s->schema_ + ".tables (name) VALUES ($1) RETURNING id",
               name_bytes(name), name.size(), false, PostgreSQLSession::ONCE) != DS_OK) {
      return DS_ERR;
    }
    idtext = s->pg_.result_field(0, 0);
    id = idtext != nullptr ? strtoll(idtext, nullptr, 10) : 0;
    // The catalog row and t<id> are made in the same transaction, so when CatalogChange owns it, a
    // failure undoes both.
    if (id == 0 ||
        s->ddl("CREATE TABLE " + s->table(id) + " (k bytea PRIMARY KEY, v bytea NOT NULL)") !=
            DS_OK) {
      return DS_ERR;
    }
  }
  // Without DS_CREATE no transaction was opened, and the lookup ran on its own with RERUN.
  if (create && change.commit() != DS_OK) return DS_ERR;
  *table = new PostgreSQLTable(logpath(), name, session_, id);
  return DS_OK;
}

int PostgreSQLStore::begin_transaction(void** txid) {
  if (session_->begin() != DS_OK) return DS_ERR;
  *txid = reinterpret_cast<void*>(++session_->next_txid_);
  return 0;
}

int PostgreSQLStore::end_transaction(void* txid, bool be_durable) {
  (void)txid;
  // be_durable false commits with synchronous_commit off.
  return session_->commit(be_durable);
}

void* PostgreSQLStore::get_underlying() { return &session_->pg_; }

int PostgreSQLStore::del_table(const std::string& name) {
  if (!check_table_name(name)) return DS_ERR;
  PostgreSQLSession* s = session_.get();
  CatalogChange change(s);
  if (change.begin() != DS_OK ||
      s->run("DELETE FROM " + s->schema_ + ".tables WHERE name = $1 RETURNING id",
             name_bytes(name), name.size(), false, PostgreSQLSession::ONCE) != DS_OK) {
    return DS_ERR;
  }
  const char* idtext = s->pg_.result_field(0, 0);
  // No catalog row gives DS_NOTFOUND, and CatalogChange rolls back its own transaction.
  if (idtext == nullptr) return DS_NOTFOUND;
  if (s->ddl("DROP TABLE IF EXISTS " + s->table(strtoll(idtext, nullptr, 10))) != DS_OK) {
    return DS_ERR;
  }
  return change.commit();
}

int PostgreSQLStore::get_table_names(StringVector* names) {
  PostgreSQLSession* s = session_.get();
  // A binary result returns each name as its raw bytea bytes.
  if (s->run("SELECT name FROM " + s->schema_ + ".tables ORDER BY name", PostgreSQLSession::RERUN,
             true) != DS_OK) {
    return DS_ERR;
  }
  names->clear();
  const int rows = s->pg_.num_tuples();
  for (int r = 0; r < rows; ++r) {
    const u_char* n;
    size_t len;
    if (s->cell(r, &n, &len)) names->emplace_back(reinterpret_cast<const char*>(n), len);
  }
  return DS_OK;
}

std::string PostgreSQLStore::get_info() {
  return "postgresql: schema " + session_->schema_name_ + " on " + session_->where_;
}

int PostgreSQLStore::config_from_uri(const std::string& uri, StorageConfig* config,
                                     std::string* why) {
  char* err = nullptr;
  // PQconninfoParse takes URIs and key=value strings and lists every known keyword, with val null
  // for those not given. On failure, err is allocated by libpq and freed with PQfreemem; trailing
  // newlines are cut from the message.
  PQconninfoOption* opts = PQconninfoParse(uri.c_str(), &err);
  if (opts == nullptr) {
    *why = err != nullptr ? err : "connection URI does not parse";
    while (!why->empty() && why->back() == '\n') why->pop_back();
    PQfreemem(err);
    return -1;
  }
  int ret = 0;
  std::string host, port, dbname, user;
  // Only host, port, dbname and user are taken; a password or any other option stops the loop with
  // -1 and the reason in *why.
  for (PQconninfoOption* o = opts; o->keyword != nullptr && ret == 0; ++o) {
    if (o->val == nullptr) continue;
    const std::string key = o->keyword;
    if (key == "host") {
      host = o->val;
    } else if (key == "port") {
      port = o->val;
    } else if (key == "dbname") {
      dbname = o->val;
    } else if (key == "user") {
      user = o->val;
    } else if (key == "password") {
      *why = "a password does not belong in the URI: put it in the password file";
      ret = -1;
    } else {
      *why = "connection option '" + key + "' is not taken";
      ret = -1;
    }
  }
  PQconninfoFree(opts);
  if (ret != 0) return ret;
  char* end = nullptr;
  unsigned long p = port.empty() ? 0 : strtoul(port.c_str(), &end, 10);
  // An empty port gives 0, which init treats as the default. Otherwise the whole text must be a
  // number in 1..65535: "5432" passes, while "0", "70000" and "54x" fail.
  if (!port.empty() && (*end != '\0' || p == 0 || p > 65535)) {
    *why = "bad port '" + port + "'";
    return -1;
  }
  // config changes only after every check has passed.
  config->server_host_ = host;
  config->server_port_ = static_cast<u_int16_t>(p);
  config->dbname_ = dbname;
  config->server_user_ = user;
  return 0;
}

}  // namespace nubix
