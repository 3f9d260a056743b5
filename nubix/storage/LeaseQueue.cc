/*
 * Keeps a work queue of item ids in one PostgreSQL table per queue, on the connection of a
 * PostgreSQL-backed DurableStore. open checks the store, builds every SQL statement once from the
 * quoted table name, and creates the table, its partial index on due and the id sequence. Every
 * later call depends on pg_ and these prebuilt strings, so open must succeed first. Each operation
 * sends its arguments through run as text parameters, then reads counts or cells from the
 * connection's current result before any other statement replaces it. All time arithmetic uses the
 * server's clock_timestamp().
 */
#include "nubix/storage/LeaseQueue.h"

#include <cstdlib>
#include <cstring>

#include "nubix/serialize/PostgreSQLImplementation.h"
#include "nubix/storage/DurableStore.h"

namespace nubix {

namespace {

// Accepts 1 to 40 ASCII letters, digits or underscores, so the longest derived name, "lq_" plus 40
// plus "_ids", has 47 characters.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// Appended after a text parameter, this turns a millisecond count into an interval: with $2 =
// "1500", the expression lands 1.5 seconds after clock_timestamp().
const char MS[] = "::bigint * interval '1 millisecond'";

// ids as the text of a bigint[] value.
std::string id_array(const std::vector<u_int64_t>& ids) {
  // For {7, 12} this builds "{7,12}"; an empty vector gives "{}", which matches no row.
  std::string arr = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) arr += ",";
    arr += std::to_string(ids[i]);
  }
  return arr + "}";
}

}  // namespace

LeaseQueue::LeaseQueue(const char* logpath)
    : Logger("LeaseQueue", "%s", logpath), pg_(nullptr) {}

int LeaseQueue::open(DurableStore* store, const std::string& schema, const std::string& name) {
  // The prefix matches the "postgresql: schema ..." text of PostgreSQLStore::get_info; an empty
  // quoted schema counts as rejected, as in PostgreSQLStore::init.
  if (store->impl() == nullptr || store->get_info().compare(0, 11, "postgresql:") != 0) {
    logf(LOG_ERR, "a lease queue needs a postgresql store");
    return DS_ERR;
  }
  const std::string qschema = PostgreSQLImplementation::quote_identifier(schema);
  if (qschema.empty() || !valid_name(name)) {
    logf(LOG_ERR, "bad schema or queue name for a lease queue");
    return DS_ERR;
  }
  // For a PostgreSQLStore, get_underlying returns its session's connection, so the queue's
  // statements run inside the store's open transaction.
  pg_ = static_cast<PostgreSQLImplementation*>(store->impl()->get_underlying());
  const std::string base = "lq_" + name;
  table_ = qschema + "." + PostgreSQLImplementation::quote_identifier(base);
  const std::string seq = qschema + "." + PostgreSQLImplementation::quote_identifier(base + "_ids");
  const std::string T = table_;
  add_ = "INSERT INTO " + T + " (id, due, held) VALUES ($1::bigint, clock_timestamp(), $2::boolean)";
  reschedule_ = "UPDATE " + T + " SET due = clock_timestamp() + $2" + MS +
                ", owner = NULL, lease_until = NULL WHERE id = $1::bigint";
  remove_ = "DELETE FROM " + T + " WHERE id = $1::bigint";
  set_held_ = "UPDATE " + T +
              " SET held = $2::boolean, due = CASE WHEN $2::boolean THEN due ELSE clock_timestamp() "
              "END WHERE id = $1::bigint";
  // The third column is true when the caller owns the row, or the row has no lease, or its lease
  // has run out. ORDER BY id with FOR UPDATE takes row locks in id order, so callers with
  // overlapping id sets lock them in the same order.
  lock_ = "SELECT id, held, owner IS NOT DISTINCT FROM $2 OR lease_until IS NULL OR lease_until < "
          "clock_timestamp() FROM " + T + " WHERE id = ANY($1::bigint[]) ORDER BY id FOR UPDATE";
  // The subquery picks up to $3 unheld rows that are due and unleased, oldest due first, and skips
  // rows another transaction has locked; the update leases them to $1 for $2 ms and returns their
  // ids.
  claim_ = "UPDATE " + T + " SET owner = $1, lease_until = clock_timestamp() + $2" + MS +
           " WHERE id IN (SELECT id FROM " + T +
           " WHERE NOT held AND due <= clock_timestamp() AND (lease_until IS NULL OR lease_until "
           "< clock_timestamp()) ORDER BY due LIMIT $3::bigint FOR UPDATE SKIP LOCKED) RETURNING id";
  // Takes the minimum, over unheld rows, of the later of due and lease_until, minus now, in
  // milliseconds rounded up. A single row due 200 ms ago with a lease ending in 1.2 s gives 1200;
  // no unheld rows gives NULL.
  next_due_ = "SELECT ceil(extract(epoch FROM min(GREATEST(due, COALESCE(lease_until, due))) - "
              "clock_timestamp()) * 1000)::bigint FROM " + T + " WHERE NOT held";
  renew_ = "UPDATE " + T + " SET lease_until = clock_timestamp() + $2" + MS +
           " WHERE owner = $1 AND id = ANY($3::bigint[]) AND lease_until >= clock_timestamp()";
  make_due_ = "UPDATE " + T + " SET due = clock_timestamp() WHERE NOT held AND due > clock_timestamp()";
  claims_ = "SELECT id, owner, ceil(extract(epoch FROM lease_until - clock_timestamp()) * 1000)::bigint"
            " FROM " + T + " WHERE lease_until > clock_timestamp() ORDER BY id";
  seq_ = seq;
  next_ids_ = "SELECT nextval($1::regclass)";

  // Several processes may make the queue at once: the lock orders them.
  int r = store->begin_transaction(nullptr);
  if (r != DS_OK) return DS_ERR;
  const std::string key = "lease queue " + table_;
  // The advisory lock is keyed by a hash of the quoted table name and lasts until the transaction
  // ends, so concurrent opens of one queue run one after another. The && chain stops at the first
  // failing statement.
  bool ok = run1("SELECT pg_advisory_xact_lock(hashtext($1))", key) == DS_OK &&
            pg_->exec_query(("CREATE TABLE IF NOT EXISTS " + T +
                             " (id bigint PRIMARY KEY, due timestamptz NOT NULL, held boolean NOT "
                             "NULL DEFAULT false, owner text, lease_until timestamptz)").c_str()) == 0 &&
            pg_->exec_query(("CREATE INDEX IF NOT EXISTS " +
                             PostgreSQLImplementation::quote_identifier(base + "_due") + " ON " + T +
                             " (due) WHERE NOT held").c_str()) == 0 &&
            pg_->exec_query(("CREATE SEQUENCE IF NOT EXISTS " + seq + " INCREMENT BY " +
                             std::to_string(ID_BLOCK)).c_str()) == 0;
  if (!ok) logf(LOG_ERR, "cannot make the lease queue %s: %s", T.c_str(), pg_->error_message());
  // The transaction is ended even after a failure; the result is DS_OK only when every statement
  // and the commit succeeded.
  store->make_transaction_durable();
  r = store->end_transaction();
  return ok && r == DS_OK ? DS_OK : DS_ERR;
}

int LeaseQueue::run(const std::string& stmt, int n, const char* const* values) {
  if (pg_->exec_params(stmt.c_str(), n, values, nullptr, nullptr, false) == 0) return DS_OK;
  if (log_enabled(LOG_WARN)) logf(LOG_WARN, "lease queue statement failed: %s", pg_->error_message());
  return DS_ERR;
}

u_int64_t LeaseQueue::cell_u64(int row, int field) {
  const char* v = pg_->result_field(row, field);
  return v != nullptr ? strtoull(v, nullptr, 10) : 0;
}

int LeaseQueue::add(u_int64_t id, bool held) {
  const std::string v = std::to_string(id);
  const char* vs[] = {v.c_str(), held ? "true" : "false"};
  return run(add_, 2, vs);
}

int LeaseQueue::reschedule(u_int64_t id, int64_t delay_ms) {
  // A negative delay is clamped to 0, making the entry due at once. Clearing owner and lease_until
  // releases any claim; no row with that id gives DS_NOTFOUND.
  const std::string v = std::to_string(id), d = std::to_string(delay_ms < 0 ? 0 : delay_ms);
  const char* vs[] = {v.c_str(), d.c_str()};
  if (run(reschedule_, 2, vs) != DS_OK) return DS_ERR;
  return pg_->affected_rows() != 0 ? DS_OK : DS_NOTFOUND;
}

int LeaseQueue::remove(u_int64_t id) {
  if (run1(remove_, std::to_string(id)) != DS_OK) return DS_ERR;
  return pg_->affected_rows() != 0 ? DS_OK : DS_NOTFOUND;
}

int LeaseQueue::set_held(u_int64_t id, bool held) {
  const std::string v = std::to_string(id);
  const char* vs[] = {v.c_str(), held ? "true" : "false"};
  if (run(set_held_, 2, vs) != DS_OK) return DS_ERR;
  return pg_->affected_rows() != 0 ? DS_OK : DS_NOTFOUND;
}

int LeaseQueue::lock(const std::vector<u_int64_t>& ids, const std::string& owner,
                     std::vector<u_int64_t>* found, std::vector<u_int64_t>* held) {
  found->clear();
  held->clear();
  const std::string arr = id_array(ids);
  const char* vs[] = {arr.c_str(), owner.c_str()};
  if (run(lock_, 2, vs) != DS_OK) return DS_ERR;
  // A missing id yields no row, and a row under another owner's live lease is skipped. Example:
  // ids {3,5,9}, with 5 missing and 9 leased by someone else, give found {3}.
  for (int r = 0; r < pg_->num_tuples(); ++r) {
    const char* mine = pg_->result_field(r, 2);
    if (mine == nullptr || mine[0] != 't') continue;
    found->push_back(cell_u64(r, 0));
    const char* h = pg_->result_field(r, 1);
    if (h != nullptr && h[0] == 't') held->push_back(found->back());
  }
  return DS_OK;
}

int LeaseQueue::claim(const std::string& owner, int max, int lease_ms, int max_wait_ms,
                      std::vector<u_int64_t>* ids, int* wait_ms) {
  ids->clear();
  *wait_ms = 0;
  // A max below 1 is raised to 1.
  const std::string l = std::to_string(lease_ms), m = std::to_string(max < 1 ? 1 : max);
  const char* vs[] = {owner.c_str(), l.c_str(), m.c_str()};
  if (run(claim_, 3, vs) != DS_OK) return DS_ERR;
  for (int r = 0; r < pg_->num_tuples(); ++r) ids->push_back(cell_u64(r, 0));
  if (!ids->empty()) return DS_OK;
  if (run(next_due_, 0, nullptr) != DS_OK) return DS_ERR;
  const char* v = pg_->result_field(0, 0);
  // An empty cell, meaning no unheld rows, gives max_wait_ms. The value is then clamped to
  // 1..max_wait_ms, so -300 becomes 1, and 2500 with a cap of 1000 becomes 1000.
  long long ms = v != nullptr && v[0] != '\0' ? strtoll(v, nullptr, 10) : max_wait_ms;
  *wait_ms = static_cast<int>(ms < 1 ? 1 : ms > max_wait_ms ? max_wait_ms : ms);
  return DS_OK;
}

int LeaseQueue::renew(const std::string& owner, const std::vector<u_int64_t>& ids, int lease_ms) {
  const std::string l = std::to_string(lease_ms), arr = id_array(ids);
  const char* vs[] = {owner.c_str(), l.c_str(), arr.c_str()};
  // Returns DS_OK even when no row matched, since the affected-row count is not checked.
  return run(renew_, 3, vs);
}

// Leases are untouched, so an entry claimed now stays claimed.
int LeaseQueue::make_due() { return run(make_due_, 0, nullptr); }

int LeaseQueue::claims(std::vector<Claim>* out) {
  out->clear();
  if (run(claims_, 0, nullptr) != DS_OK) return DS_ERR;
  for (int r = 0; r < pg_->num_tuples(); ++r) {
    Claim c;
    c.id = cell_u64(r, 0);
    const char* o = pg_->result_field(r, 1);
    c.owner = o != nullptr ? o : "";
    const char* left = pg_->result_field(r, 2);
    c.left_ms = left != nullptr ? strtoll(left, nullptr, 10) : 0;
    out->push_back(c);
  }
  return DS_OK;
}

// The sequence steps by ID_BLOCK, so from its default start successive calls in any process get 1,
// 65, 129, and so on. A cell of 0 or a missing cell counts as failure.
int LeaseQueue::next_ids(u_int64_t* first) {
  if (run1(next_ids_, seq_) != DS_OK) return DS_ERR;
  *first = cell_u64(0, 0);
  return *first != 0 ? DS_OK : DS_ERR;
}

}  // namespace nubix
