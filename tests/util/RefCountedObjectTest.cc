// Reference counts: the log lines, the last delete, the failure checks and
// concurrent deletes from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "nubix/util/RefCountedObject.h"
#include "tests/support/LogWatch.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

// The first test looks for each expected line with find, so other log output around those lines
// does not matter.
std::string log_text() { return test::LogWatch::all(); }

// Formats the address with %p, the same way the object's own text does, so that expected log lines
// and format() output can be built from it.
std::string addr(const void* p) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

// Tells whether it has been destroyed.
class Tracked : public RefCountedObject {
 public:
  // Sets the given flag when destroyed, which lets a test see whether the last del_ref deleted the
  // object; the flag must outlive the object.
  Tracked(const char* path, bool* destroyed) : RefCountedObject(path), destroyed_(destroyed) {}
  ~Tracked() override { *destroyed_ = true; }
  // Writes the count directly, bypassing add_ref, so the death test can start from the largest
  // u_int32_t and make the next add wrap to 0.
  void set_count(u_int32_t v) { refcount_.value = v; }

 private:
  bool* destroyed_;
};

// Keeps itself alive and counts the calls instead.
class Recycled : public RefCountedObject {
 public:
  Recycled() : RefCountedObject("/test/recycled") {}
  // Overriding no_more_refs replaces the default delete, so the object stays alive, even on the
  // stack, and calls_ counts each time the count reached zero. calls_ is mutable and atomic
  // because the hook is const and runs on worker threads.
  void no_more_refs() const override { calls_.fetch_add(1); }
  mutable std::atomic<int> calls_{0};
};

TEST(RefCountedObjectTest, AddAndDeleteAreLoggedAndTheLastDeleteDeletes) {
  bool destroyed = false;
  Tracked* obj = new Tracked("/test/rco", &destroyed);
  // The logger path is the given path with "_b" appended.
  EXPECT_STREQ("/test/rco_b", obj->logger().logpath());
  EXPECT_EQ(0u, obj->refcount());
  std::string me = "RefCountedObject " + addr(obj);

  obj->add_ref("owner-a", "why-a");
  EXPECT_EQ(1u, obj->refcount());
  obj->add_ref("owner-b", "why-b");
  EXPECT_EQ(2u, obj->refcount());
  obj->del_ref("owner-b", "done-b");
  EXPECT_EQ(1u, obj->refcount());
  EXPECT_FALSE(destroyed);
  obj->del_ref("owner-a", "done-a");
  EXPECT_TRUE(destroyed);

  std::string text = log_text();
  // Each add or delete logs the old and new count, the verb, the owner and the reason; the drop to
  // 0 is followed by the default hook's deleting line.
  for (const std::string& line :
       {"/test/rco_b debug: refcount " + me + " 0 -> 1 add owner-a why-a\n",
        "/test/rco_b debug: refcount " + me + " 1 -> 2 add owner-b why-b\n",
        "/test/rco_b debug: refcount " + me + " 2 -> 1 del owner-b done-b\n",
        "/test/rco_b debug: refcount " + me + " 1 -> 0 del owner-a done-a\n",
        "/test/rco_b debug: no_more_refs " + me + "... deleting object\n"}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line;
  }
}

TEST(RefCountedObjectTest, OverriddenNoMoreRefsKeepsTheObject) {
  Recycled obj;
  obj.add_ref("a", "b");
  obj.del_ref("a", "b");
  EXPECT_EQ(1, obj.calls_.load());
  EXPECT_EQ(0u, obj.refcount());
  obj.add_ref("again", "");  // still usable
  obj.del_ref("again", "");
  EXPECT_EQ(2, obj.calls_.load());
}

TEST(RefCountedObjectTest, FormatTruncatesLikeSnprintf) {
  Recycled obj;
  std::string full = "RefCountedObject " + addr(&obj);
  char buf[5];
  // Like snprintf, format returns the length of the full text, not what fit: a 5-byte buffer gets
  // 4 characters and the NUL.
  EXPECT_EQ(static_cast<int>(full.size()), obj.format(buf, sizeof(buf)));
  EXPECT_STREQ("RefC", buf);
  char big[64];
  obj.format(big, sizeof(big));
  EXPECT_EQ(full, big);

  bool destroyed = false;
  Tracked relative("store/cache", &destroyed);
  // A path without a leading slash gets one prepended before the suffix.
  EXPECT_STREQ("/store/cache_b", relative.logger().logpath());
}

TEST(RefCountedObjectDeathTest, BrokenCountsStopTheProcess) {
  EXPECT_DEATH(
      {
        Recycled obj;
        obj.del_ref("nobody", "holds it");
      },
      "ASSERTION FAILED \\(refcount_.value > 0\\) at util/RefCountedObject.cc:");
  // Starting from 0xffffffff, add_ref wraps the count to 0, and the same positive-count assertion
  // as a delete from zero catches it.
  EXPECT_DEATH(
      {
        bool destroyed = false;
        Tracked obj("/test/wrap", &destroyed);
        obj.set_count(0xffffffffu);
        obj.add_ref("one", "too many");
      },
      "ASSERTION FAILED \\(refcount_.value > 0\\) at util/RefCountedObject.cc:");
}

TEST(RefCountedObjectTest, ConcurrentDeletesCallNoMoreRefsExactlyOnce) {
  const int kThreads = 8, kRefsEach = 50, kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    Recycled obj;
    // 8 threads times 50 deletes each take these 400 references back to exactly 0.
    for (int i = 0; i < kThreads * kRefsEach; ++i) obj.add_ref("setup", "");
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Spins until every thread has started, so that the deletes overlap as much as possible.
        while (!go.load()) {
        }
        for (int i = 0; i < kRefsEach; ++i) obj.del_ref("worker", "");
      });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    // Exactly one hook call per round; the 10 rounds raise the chance of catching two threads that
    // both see zero, or none that does.
    EXPECT_EQ(1, obj.calls_.load()) << "round " << round;
    EXPECT_EQ(0u, obj.refcount());
  }
}

}  // namespace
}  // namespace nubix
