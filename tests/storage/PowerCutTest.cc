// Power cuts under the storage classes. A child process (this program
// running one of the PowerCutChild tests, with the power-cut I/O layer
// preloaded) writes versions 1, 2, 3, ... and reports each one the class
// said was done; the test kills it at a random moment, puts the files
// back to what was last made durable (PowerCut), and checks that every
// version reported survived, whole. Each workload runs with nothing
// unsynced kept, and with half of the unsynced writes kept at random.
//
// Unlike a SIGKILL alone, which leaves every write in the page cache, a
// cut loses what was never synced, so these tests fail when a sync that
// the classes promise is missing.
//
// NUBIX_CUTS sets the cuts per case (default 6); NUBIX_CRASH_SEED replays
// the random kill times and kept writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "nubix/debug/Log.h"
#include "nubix/io/FdIOClient.h"
#include "nubix/storage/CheckedLog.h"
#include "nubix/storage/DurableStore.h"
#include "nubix/storage/FileBackedObject.h"
#include "nubix/storage/FileBackedObjectStore.h"
#include "nubix/util/ExpandableBuffer.h"
#include "nubix/util/FileUtils.h"
#include "tests/storage/DurableTestObjects.h"
#include "tests/support/CrashChild.h"
#include "tests/support/CrashVersion.h"
#include "tests/support/PowerCut.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {
namespace {

using Version = CrashVersion<16, 3000>;

int cuts_wanted() { return test::env_count("NUBIX_CUTS", 6); }

// The child's tree, from the preloaded layer's settings.
std::string child_root() {
  const char* r = getenv("NUBIX_POWERCUT_ROOT");
  return r != nullptr ? r : "";
}

std::string marshalled(u_int32_t seq) {
  Version v;
  v.make(seq);
  ExpandableBuffer b;
  Marshal m(Serialize::CONTEXT_LOCAL, &b);
  m.action(&v);
  return std::string(b.raw_buf(), b.len());
}

// Reads a version from bytes; false when they do not hold a whole one.
bool unmarshalled(const std::string& bytes, Version* v) {
  Unmarshal u(Serialize::CONTEXT_LOCAL, reinterpret_cast<const u_char*>(bytes.data()),
              bytes.size());
  return u.action(v) == 0 && v->consistent() && v->stored_size() == bytes.size();
}

// --- The workloads: a child body, and the check after a cut (returns the
// newest version found, from which the next child goes on).

// The checked log: one record per version, forced before the report.
const char LOG_FILE[] = "log";

u_int32_t check_log(const std::string& root, u_int32_t acked) {
  int fd = ::open((root + "/" + LOG_FILE).c_str(), O_RDWR);
  EXPECT_GE(fd, 0) << "the log is gone";
  if (fd < 0) return acked;
  FdIOClient io(fd, nullptr, "/test/powercut");
  CheckedLogReader reader(&io);
  ExpandableBuffer buf;
  u_int32_t seq = 0;
  off_t good = 0;
  for (;;) {
    int r = reader.read_record(&buf);
    if (r != CheckedLogReader::NO_ERR) break;  // END, or a torn tail
    Version v;
    EXPECT_TRUE(unmarshalled(std::string(buf.raw_buf(), buf.len()), &v)) << "record " << seq + 1;
    EXPECT_EQ(seq + 1, v.seq);
    seq = v.seq;
    good = reader.offset();
  }
  // The next writer appends after the last whole record, as a reader of
  // the log would set it up.
  EXPECT_EQ(0, ::ftruncate(fd, good));
  ::close(fd);
  EXPECT_GE(seq, acked) << "records the writer forced are lost";
  return seq;
}

// FileUtils::install: each version is written beside the file and installed.
const char INSTALLED_FILE[] = "installed";

u_int32_t check_installed(const std::string& root, u_int32_t acked) {
  std::string bytes;
  EXPECT_TRUE(read_file(root + "/" + INSTALLED_FILE, &bytes)) << "the file is gone";
  Version v;
  EXPECT_TRUE(unmarshalled(bytes, &v)) << bytes.size() << " bytes of no whole version";
  EXPECT_GE(v.seq, acked) << "an installed version is lost";
  EXPECT_LE(v.seq, acked + 1);
  return v.seq;
}

// File-backed objects: the object "obj" takes each version in a
// transaction (blank or copied, in turn) or through replace_with_file();
// the store then copies it to "copy<seq>".
const char FBO_DIR[] = "objects";

u_int32_t check_objects(const std::string& root, u_int32_t acked) {
  FileBackedObjectStore store(root + "/" + FBO_DIR);
  FileBackedObjectHandle obj = store.get_handle("obj", 0);
  Version v;
  EXPECT_EQ(0, obj->unserialize(&v));
  EXPECT_TRUE(v.consistent()) << "version " << v.seq << " damaged";
  EXPECT_EQ(v.stored_size(), obj->size());
  EXPECT_GE(v.seq, acked) << "a committed version is lost";
  EXPECT_LE(v.seq, acked + 1);
  for (u_int32_t s = acked > 3 ? acked - 3 : 1; s <= acked; ++s) {
    std::string key = "copy" + std::to_string(s);
    if (!store.object_exists(key)) {
      ADD_FAILURE() << "copy of version " << s << " is lost";
      continue;
    }
    Version c;
    EXPECT_EQ(0, store.get_handle(key, 0)->unserialize(&c));
    EXPECT_TRUE(c.consistent() && c.seq == s) << key << " holds " << c.seq;
  }
  return v.seq;
}

// The durable stores on disk: each version goes in under "latest" and
// under its own key, in a transaction ended durably.
const char STORE_DIR[] = "db";

// In the batched form, BATCH versions go in by transactions that end
// without a sync, then an empty transaction is ended durably, and only
// then is the last of them reported.
const u_int32_t BATCH = 3;

StorageConfig cut_store_config(const std::string& type, const std::string& root, bool init,
                               bool batched) {
  StorageConfig c = store_config(type, root + "/" + STORE_DIR, init);
  c.max_nondurable_transactions_ = batched ? 1000000 : 0;
  return c;
}

u_int32_t check_store(const std::string& type, bool batched, const std::string& root,
                      u_int32_t acked) {
  auto store = open_store(cut_store_config(type, root, false, batched));
  if (store == nullptr) {
    ADD_FAILURE() << "the store does not open after the cut";
    return acked;
  }
  StaticTypedDurableTable* t = nullptr;
  EXPECT_EQ(DS_OK, store->get_table(&t, "cut", 0, nullptr));
  if (t == nullptr) return acked;
  std::unique_ptr<StaticTypedDurableTable> table(t);
  Version latest;
  EXPECT_EQ(DS_OK, table->get(TestKey("latest"), &latest));
  EXPECT_TRUE(latest.consistent());
  EXPECT_GE(latest.seq, acked) << "a durable transaction is lost";
  EXPECT_LE(latest.seq, acked + (batched ? BATCH : 1));
  for (u_int32_t s = 1; s <= latest.seq; ++s) {
    Version v;
    EXPECT_EQ(DS_OK, table->get(TestKey("v" + std::to_string(s)), &v)) << "version " << s;
    EXPECT_TRUE(v.consistent() && v.seq == s) << "version " << s;
  }
  return latest.seq;
}

// --- The child bodies, run by the child process with the layer preloaded.
// Each goes on from the newest version it finds (NUBIX_CUT_FROM).

u_int32_t child_from() {
  const char* env = getenv("NUBIX_CUT_FROM");
  return env != nullptr ? static_cast<u_int32_t>(strtoul(env, nullptr, 10)) : 0;
}

TEST(PowerCutChild, DISABLED_Log) {
  Log::instance()->set_default_threshold(LOG_WARN);
  int fd = ::open((child_root() + "/" + LOG_FILE).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  FdIOClient io(fd, nullptr, "/test/powercut");
  CheckedLogWriter writer(&io);
  for (u_int32_t seq = child_from() + 1;; ++seq) {
    std::string rec = marshalled(seq);
    ASSERT_EQ(0, writer.write_record(rec.data(), static_cast<u_int32_t>(rec.size())));
    writer.force();
    crash_report(crash_report_fd(), seq);
  }
}

TEST(PowerCutChild, DISABLED_Install) {
  const std::string path = child_root() + "/" + INSTALLED_FILE, tmp = path + ".tmp";
  for (u_int32_t seq = child_from() + 1;; ++seq) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string bytes = marshalled(seq);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
    ASSERT_EQ(FileUtils::INSTALLED, FileUtils::install(fd, tmp, path));
    ::close(fd);
    crash_report(crash_report_fd(), seq);
  }
}

TEST(PowerCutChild, DISABLED_Objects) {
  Log::instance()->set_default_threshold(LOG_WARN);
  FileBackedObjectStore store(child_root() + "/" + FBO_DIR);
  FileBackedObjectHandle obj = store.get_handle("obj", 0);
  const std::string side = child_root() + "/side";
  // The copy of the version found may have been cut off before it was made.
  const u_int32_t from = child_from();
  if (from > 0 && !store.object_exists("copy" + std::to_string(from))) {
    ASSERT_EQ(0, store.copy_object("obj", "copy" + std::to_string(from)));
  }
  for (u_int32_t seq = from + 1;; ++seq) {
    Version next;
    next.make(seq);
    switch (seq % 3) {
      case 0: {
        FileBackedObject::TxHandle tx = obj->start_tx(FileBackedObject::INIT_BLANK);
        ASSERT_EQ(0, tx->object()->serialize(&next, 0));
        tx->commit();
        break;
      }
      case 1: {
        FileBackedObject::TxHandle tx = obj->start_tx(0);
        tx->object()->truncate(0);
        ASSERT_EQ(0, tx->object()->serialize(&next, 0));
        tx->commit();
        break;
      }
      default: {
        // A new file beside the store takes the version, then replaces
        // the object's file.
        ::unlink(side.c_str());
        ASSERT_TRUE(write_file(side, marshalled(seq)));
        ASSERT_TRUE(obj->replace_with_file(side));
        break;
      }
    }
    ASSERT_EQ(0, store.copy_object("obj", "copy" + std::to_string(seq)));
    crash_report(crash_report_fd(), seq);
  }
}

void store_child(const std::string& type, bool batched) {
  Log::instance()->set_default_threshold(LOG_WARN);
  DurableStore store("/test/powercut");
  ASSERT_EQ(DS_OK,
            store.create_store(cut_store_config(type, child_root(), false, batched), nullptr));
  StaticTypedDurableTable* t = nullptr;
  ASSERT_EQ(DS_OK, store.get_table(&t, "cut", 0, nullptr));
  std::unique_ptr<StaticTypedDurableTable> table(t);
  for (u_int32_t seq = child_from() + 1;; ++seq) {
    Version v;
    v.make(seq);
    ASSERT_EQ(DS_OK, store.begin_transaction(nullptr));
    ASSERT_EQ(DS_OK, table->put(TestKey("v" + std::to_string(seq)), &v, DS_CREATE));
    ASSERT_EQ(DS_OK, table->put(TestKey("latest"), &v, DS_CREATE));
    ASSERT_EQ(DS_OK, store.end_transaction());
    if (batched) {
      if (seq % BATCH != 0) continue;
      store.make_transaction_durable();
      ASSERT_EQ(DS_OK, store.begin_transaction(nullptr));
      ASSERT_EQ(DS_OK, store.end_transaction());
    }
    crash_report(crash_report_fd(), seq);
  }
}

TEST(PowerCutChild, DISABLED_FileSystemStore) { store_child("filesysdb", false); }
TEST(PowerCutChild, DISABLED_BerkeleyDBStore) { store_child("berkeleydb", false); }
TEST(PowerCutChild, DISABLED_FileSystemStoreBatched) { store_child("filesysdb", true); }
TEST(PowerCutChild, DISABLED_BerkeleyDBStoreBatched) { store_child("berkeleydb", true); }

// --- The cases.

struct CutCase {
  const char* name;
  std::function<void(const std::string& root)> prepare;  // before the first life
  std::function<u_int32_t(const std::string& root, u_int32_t acked)> check;
};

void prepare_store(const std::string& type, const std::string& root) {
  auto store = open_store(cut_store_config(type, root, true, false));
  ASSERT_TRUE(store != nullptr);
  StaticTypedDurableTable* t = nullptr;
  ASSERT_EQ(DS_OK, store->get_table(&t, "cut", DS_CREATE, nullptr));
  delete t;
}

CutCase store_case(const char* name, const char* type, bool batched) {
  std::string ty = type;
  return {name, [ty](const std::string& root) { prepare_store(ty, root); },
          [ty, batched](const std::string& root, u_int32_t acked) {
            return check_store(ty, batched, root, acked);
          }};
}

const CutCase CASES[] = {
    {"Log", [](const std::string& root) { write_file(root + "/" + LOG_FILE, ""); }, check_log},
    {"Install",
     [](const std::string& root) { write_file(root + "/" + INSTALLED_FILE, marshalled(0)); },
     check_installed},
    {"Objects",
     [](const std::string& root) {
       FileBackedObjectStore store(root + "/" + FBO_DIR);
       ASSERT_EQ(0, store.new_object("obj"));
       Version v0;
       v0.make(0);
       ASSERT_EQ(0, store.get_handle("obj", 0)->serialize(&v0, 0));
     },
     check_objects},
    store_case("FileSystemStore", "filesysdb", false),
    store_case("BerkeleyDBStore", "berkeleydb", false),
    store_case("FileSystemStoreBatched", "filesysdb", true),
    store_case("BerkeleyDBStoreBatched", "berkeleydb", true),
};

struct CutParam {
  const CutCase* cut;
  double keep;  // chance that an unsynced write survives
};

class PowerCutTest : public ::testing::TestWithParam<CutParam> {};

TEST_P(PowerCutTest, EveryReportedVersionSurvivesACut) {
  const CutCase& cc = *GetParam().cut;
  const double keep = GetParam().keep;
  TempDir dir;
  const std::string root = dir.file("tree");
  ASSERT_EQ(0, ::mkdir(root.c_str(), 0700));
  cc.prepare(root);
  if (HasFatalFailure()) return;
  PowerCut cut(root);
  if (keep > 0) cut.record_writes();
  std::mt19937 rng = crash_rng();
  // The cut comes after a few reports, at a random moment of the next step.
  std::uniform_int_distribution<int> steps(1, 6);
  std::uniform_int_distribution<long> delay_us(0, 3000);
  u_int32_t from = 0, total = 0;
  for (int k = 0; k < cuts_wanted(); ++k) {
    SCOPED_TRACE("cut " + std::to_string(k));
    ASSERT_EQ(0, cut.snapshot());
    std::vector<std::string> env = cut.env();
    env.push_back("NUBIX_CUT_FROM=" + std::to_string(from));
    env.push_back("NUBIX_TEST_LOG=" + dir.file("child.log"));
    CrashChild child;
    const std::string out = dir.file("child.out");
    ASSERT_TRUE(
        child.exec(self_argv(std::string("PowerCutChild.DISABLED_") + cc.name), env, out));
    u_int32_t seq;
    for (int n = steps(rng); n > 0; --n) {
      if (!child.next(&seq)) break;
    }
    int status = child.kill_after(delay_us(rng));
    std::string said;
    read_file(out, &said);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself, status " << status << ":\n" << said;
    ASSERT_FALSE(child.reports().empty()) << said;
    u_int32_t acked = child.reports().back();
    ASSERT_EQ(0, cut.restore(keep, static_cast<unsigned>(rng())));
    u_int32_t found = cc.check(root, acked);
    if (HasFailure()) return;
    total += static_cast<u_int32_t>(child.reports().size());
    from = found;
  }
  printf("%s: %d cuts, %u versions reported\n", cc.name, cuts_wanted(), total);
}

std::vector<CutParam> params() {
  std::vector<CutParam> p;
  for (const CutCase& c : CASES) {
    p.push_back({&c, 0});
    p.push_back({&c, 0.5});
  }
  return p;
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerCutTest, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<CutParam>& p) {
                           return std::string(p.param.cut->name) +
                                  (p.param.keep > 0 ? "_KeepSome" : "_KeepNone");
                         });

}  // namespace
}  // namespace test
}  // namespace nubix
