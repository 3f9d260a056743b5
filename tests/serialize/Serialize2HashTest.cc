// Serialize2Hash: the hash is jenkins_hash (seed 0) of exactly the marshalled
// form, equal for equal contents, sensitive to every field, taken once.
#include "nubix/serialize/Serialize2Hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/util/jenkins_hash.h"

namespace nubix {
namespace {

// Empty has no fields, so marshalling it writes zero bytes and its hash is taken over an empty
// input.
struct Empty : public SerializableObject {};

// Item has fields of four widths, so every field form adds bytes to the marshalled form that the
// hash covers.
struct Item : public SerializableObject {
  u_int32_t id = 0;
  u_int16_t kind = 0;
  bool live = false;
  std::string name;
  void serialize(SerializeAction* a) override {
    a->process("id", &id);
    a->process("kind", &kind);
    a->process("live", &live);
    a->process("name", &name);
  }
};

// marshalled() produces the reference bytes through Marshal with options 0. The length check
// avoids reading raw_buf() when nothing was written, and it returns an empty vector in that case.
std::vector<u_char> marshalled(const SerializableObject* obj) {
  ExpandableBuffer eb;
  Marshal m(Serialize::CONTEXT_LOCAL, &eb, 0);
  EXPECT_EQ(0, m.action(obj));
  if (eb.len() == 0) return {};
  const u_char* p = reinterpret_cast<const u_char*>(eb.raw_buf());
  return std::vector<u_char>(p, p + eb.len());
}

TEST(Serialize2HashTest, EmptyObjectHashesZeroBytes) {
  Empty e;
  Serialize2Hash h(&e);
  EXPECT_EQ(0u, h.size());
  // With seed 0 and no bytes, this is the hash the empty object must give.
  EXPECT_EQ(jenkins_hash(nullptr, 0, 0), h.get_hash32());
}

TEST(Serialize2HashTest, HashIsJenkinsOfTheMarshalledForm) {
  Item a;
  a.id = 7;
  a.kind = 3;
  a.live = true;
  a.name = "seven";
  std::vector<u_char> want = marshalled(&a);
  Serialize2Hash h(&a);
  ASSERT_EQ(want.size(), h.size());
  EXPECT_EQ(0, memcmp(want.data(), h.bytes(), want.size()));
  EXPECT_EQ(jenkins_hash(want.data(), static_cast<u_int32_t>(want.size()), 0), h.get_hash32());

  // Equal contents, equal hash; any field changed, different hash.
  Item b = a;
  // A copy with the same field values marshals to the same bytes, so it gets the same hash.
  EXPECT_EQ(h.get_hash32(), Serialize2Hash(&b).get_hash32());
  const u_int32_t base = h.get_hash32();
  b.id = 8;
  EXPECT_NE(base, Serialize2Hash(&b).get_hash32());
  b = a;
  b.kind = 4;
  EXPECT_NE(base, Serialize2Hash(&b).get_hash32());
  b = a;
  b.live = false;
  EXPECT_NE(base, Serialize2Hash(&b).get_hash32());
  b = a;
  // Changing only the case of one letter changes the string's bytes but not its length, so the
  // hash has to depend on content and not just size.
  b.name = "seveN";
  EXPECT_NE(base, Serialize2Hash(&b).get_hash32());

  // Taken once: later changes to the object do not change it.
  a.id = 1000;
  // h keeps the value it had when it was built, so editing a afterwards does not move it.
  EXPECT_EQ(base, h.get_hash32());
}

// The two names give marshalled forms of very different sizes. In both cases the bytes and the
// hash must match the Marshal reference.
TEST(Serialize2HashTest, LargeObjectsGoToTheHeapWithTheSameResult) {
  Item small;
  small.name = std::string(200, 'x');
  Item big;
  big.name = std::string(5000, 'y');
  for (Item* it : {&small, &big}) {
    std::vector<u_char> want = marshalled(it);
    Serialize2Hash h(it);
    EXPECT_EQ(want.size(), h.size());
    EXPECT_EQ(jenkins_hash(want.data(), static_cast<u_int32_t>(want.size()), 0),
              h.get_hash32());
  }
}

TEST(Serialize2HashDeathTest, Md5IsNotImplemented) {
  Item a;
  Serialize2Hash h(&a);
  // The death message is matched as a regex, so the dots in the path match any character.
  EXPECT_DEATH(h.get_hashMD5(nullptr), "get_hashMD5 NOT IMPLEMENTED at serialize/Serialize2Hash.cc");
}

}  // namespace
}  // namespace nubix
