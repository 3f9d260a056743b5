// LeaseQueue: the work queue of processes that share a "postgresql" store
// (PostgreSQLStore.h), on one machine or many. An entry is the id of a work
// item kept in the store's tables, with the time it is next due and
// whether it is held back. A process claims due entries for a lease time;
// while the lease runs no other process can claim them, and the process
// that holds them renews its leases while it lives. When it dies its
// leases run out and the others claim its entries.
//
// Claims take rows with SELECT ... FOR UPDATE SKIP LOCKED, so processes
// claiming at the same moment neither wait for each other nor take the
// same entry. Times are the server's clock, so the processes' clocks need
// not agree.
//
// Layout: a table "lq_<name>" in the store's schema (id bigint primary
// key, due, held, owner, lease_until) and a sequence "lq_<name>_ids" that
// hands out fresh ids in blocks (next_ids), unique across the processes.
//
// Transactions: every operation runs on the store's connection inside a
// transaction of the store that the caller opened
// (DurableStore::begin_transaction, which also connects again after a lost
// connection), so an entry is added, rescheduled or removed in the same
// commit as the item it stands for. The caller serializes calls, as it does
// for the store. Operations return DS_OK, DS_NOTFOUND or DS_ERR (a failed
// statement: the caller's transaction then fails as a whole).
#ifndef NUBIX_STORAGE_LEASEQUEUE_H
#define NUBIX_STORAGE_LEASEQUEUE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "nubix/debug/Logger.h"

namespace nubix {

class DurableStore;
class PostgreSQLImplementation;

class LeaseQueue : public Logger {
 public:
  // A live claim, for display.
  struct Claim {
    u_int64_t id = 0;
    std::string owner;
    int64_t left_ms = 0;  // of the lease
  };

  static const int ID_BLOCK = 64;

  explicit LeaseQueue(const char* logpath = "/nubix/storage/leasequeue");

  // Makes the table and sequence of the queue name (letters, digits and
  // '_') in schema when missing; store is open and of type "postgresql".
  // In a transaction of its own. DS_OK or DS_ERR (logged).
  int open(DurableStore* store, const std::string& schema, const std::string& name);

  // A new entry, due at once and held when held.
  int add(u_int64_t id, bool held);
  // The entry is next due delay_ms from now, and no longer claimed.
  int reschedule(u_int64_t id, int64_t delay_ms);
  int remove(u_int64_t id);
  int set_held(u_int64_t id, bool held);
  // Locks the entries of ids against changes by others until the commit
  // and tells which exist and are not under another's live claim (*found,
  // in order), and which of those are held (*held).
  int lock(const std::vector<u_int64_t>& ids, const std::string& owner,
           std::vector<u_int64_t>* found, std::vector<u_int64_t>* held);

  // Claims up to max due entries, neither held nor claimed by a live
  // lease, oldest due first, for owner for lease_ms. *ids gets them; when
  // there are none, *wait_ms is the time until the next entry comes due or
  // its lease runs out (capped at max_wait_ms; max_wait_ms when the queue is
  // empty).
  int claim(const std::string& owner, int max, int lease_ms, int max_wait_ms,
            std::vector<u_int64_t>* ids, int* wait_ms);
  // Extends owner's live claims of ids to lease_ms from now (a claim that
  // ran out may be another's already).
  int renew(const std::string& owner, const std::vector<u_int64_t>& ids, int lease_ms);
  // Every entry not held is due now.
  int make_due();
  // The live claims, by id.
  int claims(std::vector<Claim>* out);
  // The first of ID_BLOCK fresh ids (first .. first + ID_BLOCK - 1).
  int next_ids(u_int64_t* first);

 private:
  // Runs stmt with n text values: DS_OK or DS_ERR (logged).
  int run(const std::string& stmt, int n, const char* const* values);
  int run1(const std::string& stmt, const std::string& v) {
    const char* vs[] = {v.c_str()};
    return run(stmt, 1, vs);
  }
  u_int64_t cell_u64(int row, int field);

  PostgreSQLImplementation* pg_;
  std::string table_;  // quoted, with the schema
  std::string seq_;    // the same, of the id sequence
  std::string add_, reschedule_, remove_, set_held_, lock_, claim_, next_due_, renew_,
      make_due_, claims_, next_ids_;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_LEASEQUEUE_H
