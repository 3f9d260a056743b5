// PostgreSQLStore: the "postgresql" storage implementation. The tables live
// on a PostgreSQL server, so several processes on several machines can
// share one store.
//
// Settings (StorageConfig): server_host_, server_port_, dbname_ and
// server_user_ name the server, database and user ("" / 0: libpq's
// defaults); schema_ names the PostgreSQL schema that holds the store
// ("nubix" when empty); cmd_ becomes the connection's application_name. A
// password comes only from libpq's password file or service file.
//
// Layout in the schema: the catalog table "tables" (name bytea primary key,
// id bigserial) lists the store's tables; each lives in a table "t<id>"
// (k bytea primary key, v bytea), one row per entry: k is the
// flattened key and v the stored value (KeyValueTable.h). Table names are
// values in the catalog, never statement text, so any name the front end
// accepts is safe; bytea compares bytewise, so iteration follows the
// flattened keys as on the other stores.
//
// init: with tidy_ the schema is dropped first (after tidy_wait_ seconds
// of warning); with init_ the schema and catalog are created when missing,
// without it they must exist. init_ also creates dbdir_ (when given) for
// the front end's clean-shutdown marker, which stays a local file.
//
// Transactions are the server's: begin_transaction sends BEGIN,
// end_transaction COMMIT, with synchronous_commit off for a transaction not
// asked to be durable (it survives the death of any client; a crash of
// the server, or of its machine, may lose the last such commits, those its
// WAL writer had not yet written out: a fraction of a second's worth).
// Outside a transaction each operation commits by itself.
//
// Loss of the server. The operation that meets a lost connection returns
// DS_ERR; inside a transaction, every later operation of that transaction
// and its end return DS_ERR too (its changes are gone; the caller retries
// the whole transaction). The next operation after that, or outside a
// transaction, connects again first; a BEGIN or a read that finds the
// connection lost connects again and runs once more.
//
// Ownership and threads: the store owns the connection; table handles and
// iterators share it and report DS_ERR once the store is gone. The caller
// serializes all calls on the store, its tables and iterators.
#ifndef NUBIX_STORAGE_POSTGRESQLSTORE_H
#define NUBIX_STORAGE_POSTGRESQLSTORE_H

#include <memory>
#include <string>

#include "nubix/storage/DurableStoreImpl.h"
#include "nubix/storage/StorageConfig.h"

namespace nubix {

class PostgreSQLSession;

class PostgreSQLStore : public DurableStoreImpl {
 public:
  static const char* const DEFAULT_SCHEMA;  // "nubix"

  explicit PostgreSQLStore(const char* logpath);
  ~PostgreSQLStore() override;

  int init(const StorageConfig& config) override;
  int get_table(DurableTableImpl** table, const std::string& name, int flags,
                PrototypeVector& prototypes) override;
  int begin_transaction(void** txid) override;
  int end_transaction(void* txid, bool be_durable) override;
  // The PostgreSQLImplementation (the connection), or null before init.
  void* get_underlying() override;
  int del_table(const std::string& name) override;
  int get_table_names(StringVector* names) override;
  std::string get_info() override;

  // Fills the server fields of *config (host, port, database, user) from a
  // connection URI ("postgresql://user@host:port/dbname"). 0, or -1 with
  // the reason in *why: the URI does not parse, carries a password or
  // options the store would not use.
  static int config_from_uri(const std::string& uri, StorageConfig* config, std::string* why);

 private:
  int prepare_schema(const StorageConfig& config);

  std::shared_ptr<PostgreSQLSession> session_;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_POSTGRESQLSTORE_H
