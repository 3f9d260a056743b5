// The configuration record of the durable store and the result codes that
// every store and table operation returns, with the flag bits of get_table
// and put.
//
// StorageConfig is a plain record: the application fills the fields after
// construction and passes it by constant reference to
// DurableStore::create_store; nothing in the storage area keeps a pointer
// to it or changes it. Fields marked "store" are read only by the storage
// implementations. Any thread may build one; it has no behaviour.
#ifndef NUBIX_STORAGE_STORAGECONFIG_H
#define NUBIX_STORAGE_STORAGECONFIG_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace nubix {

// Results of every store and table operation: 0 is success, every failure
// is negative. DS_NOTFOUND (a missing entry or table) is distinct from
// DS_ERR (a failure of the store itself: bad input, damaged data, a failed
// system or database call, each with a log line).
typedef enum {
  DS_OK = 0,
  DS_NOTFOUND = -1,
  DS_BUFSIZE = -2,  // a flattened key longer than the store accepts
  DS_BUSY = -3,     // the store could not do it now (a transaction could
                    // not be begun or ended)
  DS_EXISTS = -4,   // DS_CREATE | DS_EXCL on an existing entry or table
  DS_BADTYPE = -5,  // a stored type code that the allocator does not know
  DS_ERR = -1000,
} DurableStoreResult_t;

// Flag bits of DurableStoreImpl::get_table and DurableTableImpl::put.
//   0                    the table / entry must exist (else DS_NOTFOUND);
//                        put replaces it
//   DS_CREATE            create it when missing, else use or replace it
//   DS_CREATE | DS_EXCL  create it; an existing one gives DS_EXISTS and is
//                        left unchanged
// DS_EXCL without DS_CREATE means the same as 0.
enum {
  DS_CREATE = 1,
  DS_EXCL = 2,
};

typedef std::vector<std::string> StringVector;

// The clean-shutdown marker's name in the store directory: DurableStore
// writes it at an orderly end; a store may look for it at init.
static const char CLEAN_SHUTDOWN_MARKER[] = ".ds_clean";

struct StorageConfig {
  // Defaults of the other fields, chosen so that a record built from the
  // four arguments alone never creates, removes or syncs less than asked:
  //   init_ false and create_if_missing_ false (an existing store
  //   directory is required),
  //   tidy_ false, tidy_wait_ 5, leave_clean_file_ false (no marker file is
  //   written unless asked), auto_commit_ true,
  //   max_nondurable_transactions_ 0 (every transaction ends durably),
  //   fs_fd_cache_size_ 64,
  //   db_mpool_, db_log_, db_txn_ true, the db_max_* sizes 0 (Berkeley DB's
  //   own defaults), db_lockdetect_ 1 (DB_LOCK_DEFAULT), db_sharefile_ false,
  //   server_port_ 0, schema_, server_host_, server_user_ "", the ODBC
  //   fields empty / false / 0.
  StorageConfig(const std::string& cmd, const std::string& type, const std::string& dbname,
                const std::string& dbdir)
      : cmd_(cmd), type_(type), dbname_(dbname), dbdir_(dbdir) {}

  std::string cmd_;     // store: the program's name, for messages
  std::string type_;    // "filesysdb", "memorydb", "berkeleydb" or "postgresql"
  std::string dbname_;  // store: Berkeley DB file of the shared tables, or
                        // the server's database
  std::string dbdir_;   // store directory; the ".ds_clean" marker lives here

  bool init_ = false;   // the store is being created afresh: a missing
                        // directory is created, a missing marker is no
                        // sign of a crash
  bool tidy_ = false;   // store: remove an existing directory first
  int tidy_wait_ = 5;   // store: seconds of warning before that removal
  bool leave_clean_file_ = false;  // keep the clean-shutdown marker
  bool auto_commit_ = true;  // store: a Berkeley DB change outside a
                             // transaction commits by itself
  int max_nondurable_transactions_ = 0;  // ends in a row without a sync

  int fs_fd_cache_size_ = 64;  // filesysdb: value files kept open

  bool db_mpool_ = true;  // berkeleydb: shared memory pool (required)
  bool db_log_ = true;    // berkeleydb: write-ahead log
  bool db_txn_ = true;    // berkeleydb: transactions (needs db_log_)
  int db_max_tx_ = 0;     // berkeleydb: 0 keeps the library's default
  int db_max_locks_ = 0;
  int db_max_lockers_ = 0;
  int db_max_lockedobjs_ = 0;
  int db_max_logregion_ = 0;  // bytes of the log region
  int db_lockdetect_ = 1;     // berkeleydb: DB_LOCK_* policy, 0 = none
  bool db_sharefile_ = false;  // berkeleydb: all tables in dbname_ + ".db"

  u_int16_t server_port_ = 0;
  std::string schema_;
  // Server stores: the host (name, address or socket directory) and the
  // user name; "" leaves either to the client library's default.
  std::string server_host_;
  std::string server_user_;

  bool odbc_use_aux_tables_ = false;
  std::string odbc_schema_pre_creation_;
  std::string odbc_schema_post_creation_;
  u_int16_t odbc_mysql_keep_alive_interval_ = 0;

  // Opens the store, or creates it when its directory is missing (the
  // usual start of a daemon). Unlike init_, only a directory made by this
  // start counts as a clean start: an existing one without the marker is
  // reported as a crash.
  bool create_if_missing_ = false;

  // berkeleydb: the store checkpoints (so old log files go and recovery
  // after a crash stays short) once db_checkpoint_kbytes_ KiB of log were
  // written since the last checkpoint, or db_checkpoint_minutes_ passed
  // with changes made; log files are db_log_file_size_ bytes.
  int db_checkpoint_kbytes_ = 1024;
  int db_checkpoint_minutes_ = 1;
  int db_log_file_size_ = 4 << 20;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_STORAGECONFIG_H
