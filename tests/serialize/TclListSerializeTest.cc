// Tcl lists of objects, read back with Tcl's own commands in a real
// interpreter.
#include "nubix/serialize/TclListSerialize.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include <string>

#include "tests/support/SerializeFixtures.h"

namespace nubix {
namespace {

using test::AllFields;
using test::Fields;

// Each test gets its own interpreter and an empty list that the fixture holds one reference to;
// build() replaces that list, and TearDown releases it.
class TclListSerializeTest : public testing::Test {
 protected:
  void SetUp() override {
    interp_ = Tcl_CreateInterp();
    list_ = Tcl_NewListObj(0, nullptr);
    // The fixture's reference keeps the list alive independently of the Tcl variable l, which
    // takes its own reference once build() binds it.
    Tcl_IncrRefCount(list_);
  }
  void TearDown() override {
    Tcl_DecrRefCount(list_);
    Tcl_DeleteInterp(interp_);
  }

  // Serializes obj into a new list and binds it to the Tcl variable l.
  void build(SerializableObject* obj, int options = 0) {
    // The old list may still be bound to l; it is freed only when l is rebound below, so dropping
    // the fixture's reference first is harmless.
    Tcl_DecrRefCount(list_);
    list_ = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(list_);
    TclListSerialize t(interp_, list_, Serialize::CONTEXT_LOCAL, options);
    // An ASSERT failure here returns from build() only, so the test goes on with l still bound to
    // the previous list.
    ASSERT_EQ(0, t.action(obj));
    // TCL_GLOBAL_ONLY makes l a global, which is where the top-level scripts run by eval() look up
    // $l.
    Tcl_SetVar2Ex(interp_, "l", nullptr, list_, TCL_GLOBAL_ONLY);
  }

  // The result of a script, which must succeed.
  std::string eval(const char* script) {
    int r = Tcl_Eval(interp_, script);
    // EXPECT rather than ASSERT, so a failing script still returns the interpreter's result, which
    // is then its error message.
    EXPECT_EQ(TCL_OK, r) << script << ": " << Tcl_GetStringResult(interp_);
    int len = 0;
    // The length comes from Tcl, so the std::string holds exactly the result's bytes rather than
    // stopping at the first NUL.
    const char* s = Tcl_GetStringFromObj(Tcl_GetObjResult(interp_), &len);
    return std::string(s, len);
  }

  Tcl_Interp* interp_ = nullptr;
  Tcl_Obj* list_ = nullptr;
};

// Fifteen names, each followed by its value, make the 30 elements of the flat list.
TEST_F(TclListSerializeTest, EveryFieldFormReadByTcl) {
  AllFields all;
  all.fill();
  build(&all);
  EXPECT_EQ("30", eval("llength $l"));
  EXPECT_EQ("u64 u32 u16 u8 i64 i32 i16 i8 flag fixed counted term name addr inner",
            eval("dict keys $l"));
  // 64 and 32 bits read as signed, the narrower ones zero-extended.
  EXPECT_EQ(std::to_string(static_cast<int64_t>(all.u64)), eval("dict get $l u64"));
  EXPECT_EQ(std::to_string(static_cast<int32_t>(all.u32)), eval("dict get $l u32"));
  EXPECT_EQ("48879", eval("dict get $l u16"));
  EXPECT_EQ("171", eval("dict get $l u8"));
  EXPECT_EQ("-2", eval("dict get $l i64"));
  EXPECT_EQ("-3", eval("dict get $l i32"));
  EXPECT_EQ("65532", eval("dict get $l i16"));
  EXPECT_EQ("251", eval("dict get $l i8"));
  EXPECT_EQ("1", eval("dict get $l flag"));
  // binary scan turns the byte array into hex, so the fixed bytes are compared exactly, with no
  // text conversion.
  EXPECT_EQ("010aff007f", eval("binary scan [dict get $l fixed] H* h; set h"));
  EXPECT_EQ("semi", eval("dict get $l term"));
  EXPECT_EQ(4u, all.term.len());
  EXPECT_EQ("a name: with\nline", eval("dict get $l name"));
  EXPECT_EQ(std::to_string(static_cast<int32_t>(all.addr)), eval("dict get $l addr"));
  // A nested object is a sublist, so dict get takes a second key to reach inside it.
  EXPECT_EQ("77", eval("dict get $l inner x"));
  EXPECT_EQ("inner", eval("dict get $l inner tag"));
  // Every value is a proper list element: the string form parses back.
  EXPECT_EQ("30", eval("llength [string range $l 0 end]"));
}

TEST_F(TclListSerializeTest, ValuesAsTclSeesThem) {
  u_int32_t all_ones = 4294967295u;
  std::string with_nul("a\0b", 3);
  u_char text[] = "hello";
  BufferCarrier<unsigned char> counted(text, 5, false), empty;
  Fields obj([&](SerializeAction* a) {
    a->process("v", &all_ones);
    a->process("s", &with_nul);
    a->process("c", &counted);
    a->process("e", &empty);
  });
  build(&obj);
  // Adding 0 makes expr read the element as a number; the all-ones u_int32_t is read as a signed
  // 32-bit value, which gives -1.
  EXPECT_EQ("-1", eval("expr {[dict get $l v] + 0}"));
  // A length of 3 shows that the NUL in the middle of the std::string was kept.
  EXPECT_EQ("3", eval("string length [dict get $l s]"));
  EXPECT_EQ("hello", eval("dict get $l c"));
  EXPECT_EQ("", eval("dict get $l e"));
}

TEST_F(TclListSerializeTest, NestedObjects) {
  u_int32_t id = 7, port = 80, a = 1, b = 2;
  std::string host = "alpha";
  Fields addr([&](SerializeAction* act) { act->process("port", &port); });
  Fields two([&](SerializeAction* act) {
    act->process("a", &a);
    act->process("b", &b);
  });
  Fields none([](SerializeAction*) {});
  Fields obj([&](SerializeAction* act) {
    act->process("id", &id);
    act->process("host", &host);
    act->process("addr", &addr);
  });
  build(&obj);
  // By default, an object holding a single field is reduced to that field's value, so addr shows
  // as 80, not as {port 80}.
  EXPECT_EQ("id 7 host alpha addr 80", eval("set l"));

  // This option keeps the one-field object as a key/value sublist, which dict get can then address
  // by port.
  build(&obj, TclListSerialize::KEEP_SINGLETON_SUBLISTS);
  EXPECT_EQ("id 7 host alpha addr {port 80}", eval("set l"));
  EXPECT_EQ("80", eval("dict get $l addr port"));

  Fields outer([&](SerializeAction* act) {
    act->process("two", &two);
    act->process("none", &none);
  });
  build(&outer);
  // With two fields, no reduction applies, and the sublist holds both pairs.
  EXPECT_EQ("4", eval("llength [dict get $l two]"));
  EXPECT_EQ("2", eval("dict get $l two b"));
  // An empty nested object still takes its key and an empty element, so outer has 4 elements.
  EXPECT_EQ("0", eval("llength [dict get $l none]"));
  EXPECT_EQ("4", eval("llength $l"));

  // An empty object appends nothing.
  build(&none);
  EXPECT_EQ("0", eval("llength $l"));
}

TEST_F(TclListSerializeTest, TerminatedCarrierBecomesTheTextBeforeIt) {
  u_char b[] = "ab;cd";
  BufferCarrier<unsigned char> term(b, 5, false);
  Fields obj([&](SerializeAction* a) { a->process("t", &term, ';'); });
  build(&obj);
  EXPECT_EQ("ab", eval("dict get $l t"));
  // Serializing in the terminated form also leaves the carrier's own length at the 2 bytes before
  // ';', not the 5 it was built with.
  EXPECT_EQ(2u, term.len());
}

// Tcl is initialized once for the whole binary, before any interpreter is created, and finalized
// after every test has run.
class TclEnvironment : public testing::Environment {
 public:
  void SetUp() override { Tcl_FindExecutable(nullptr); }
  void TearDown() override { Tcl_Finalize(); }
};

// Registered during static initialization; gtest takes ownership of the environment object.
testing::Environment* const tcl_env = testing::AddGlobalTestEnvironment(new TclEnvironment);

}  // namespace
}  // namespace nubix
