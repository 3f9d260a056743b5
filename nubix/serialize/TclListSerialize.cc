/*
 * Builds the Tcl list by appending one name object and one value object per field to list_obj_.
 * While a nested object serializes itself, process(SerializableObject*) points list_obj_ at a
 * fresh sub-list. Every length handed to Tcl goes through tcl_length, and the terminated carrier
 * form is reduced to the counted one.
 */
#include "nubix/serialize/TclListSerialize.h"

#include <climits>

#include "nubix/debug/Assert.h"
#include "nubix/serialize/CarrierTerminator.h"

namespace nubix {

namespace {

// Tcl counts bytes in an int.
int tcl_length(size_t len) {
  // Lengths above INT_MAX fail the assertion rather than being truncated.
  ASSERT(len <= static_cast<size_t>(INT_MAX));
  return static_cast<int>(len);
}

}  // namespace

TclListSerialize::TclListSerialize(Tcl_Interp* interp, Tcl_Obj* list_obj, context_t context,
                                   int options)
    : SerializeAction(MARSHAL, context, options), interp_(interp), list_obj_(list_obj) {}

TclListSerialize::~TclListSerialize() {}

void TclListSerialize::append(const char* name, Tcl_Obj* value) {
  // The name is passed with length -1, so Tcl reads it up to its NUL.
  Tcl_ListObjAppendElement(interp_, list_obj_, Tcl_NewStringObj(name, -1));
  Tcl_ListObjAppendElement(interp_, list_obj_, value);
}

void TclListSerialize::process(const char* name, SerializableObject* obj) {
  ASSERT(obj != nullptr);
  Tcl_Obj* const outer = list_obj_;
  Tcl_Obj* const sub = Tcl_NewListObj(0, nullptr);
  list_obj_ = sub;
  obj->serialize(this);
  // Restored before the name is appended, so the name and the sub-list, or its value, land in the
  // outer list.
  list_obj_ = outer;

  Tcl_ListObjAppendElement(interp_, list_obj_, Tcl_NewStringObj(name, -1));
  int len = 0;
  int ok = Tcl_ListObjLength(interp_, sub, &len);
  ASSERT(ok == TCL_OK);
  // Two elements mean the nested object gave one name and one value, and element 1 is that value.
  // For example, {id 5} is appended as just 5.
  if (len == 2 && (options_ & KEEP_SINGLETON_SUBLISTS) == 0) {
    Tcl_Obj* value = nullptr;
    ok = Tcl_ListObjIndex(interp_, sub, 1, &value);
    ASSERT(ok == TCL_OK);
    Tcl_ListObjAppendElement(interp_, list_obj_, value);
    // The list had no reference yet; this frees it (the value stays, held
    // by the outer list).
    Tcl_IncrRefCount(sub);
    Tcl_DecrRefCount(sub);
  } else {
    Tcl_ListObjAppendElement(interp_, list_obj_, sub);
  }
}

void TclListSerialize::process(const char* name, u_int64_t* i) {
  append(name, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(*i)));
}

void TclListSerialize::process(const char* name, u_int32_t* i) {
  append(name, Tcl_NewIntObj(static_cast<int>(*i)));
}

void TclListSerialize::process(const char* name, u_int16_t* i) {
  append(name, Tcl_NewIntObj(*i));
}

void TclListSerialize::process(const char* name, u_int8_t* i) {
  append(name, Tcl_NewIntObj(*i));
}

void TclListSerialize::process(const char* name, bool* b) {
  // The stored byte, as it is.
  append(name, Tcl_NewIntObj(*reinterpret_cast<const u_char*>(b)));
}

void TclListSerialize::process(const char* name, u_char* bp, u_int32_t len) {
  append(name, Tcl_NewByteArrayObj(bp, tcl_length(len)));
}

void TclListSerialize::process(const char* name, BufferCarrier<unsigned char>* carrier) {
  // A null buffer is replaced by an empty string so Tcl still gets a valid pointer. Because the
  // length is explicit, NUL bytes are kept.
  const char* bytes = carrier->buf() != nullptr ? reinterpret_cast<const char*>(carrier->buf()) : "";
  append(name, Tcl_NewStringObj(bytes, tcl_length(carrier->len())));
}

void TclListSerialize::process(const char* name, BufferCarrier<unsigned char>* carrier,
                               u_char terminator) {
  // The carrier's length stays changed after the call, and the counted form then sends those
  // bytes.
  carrier->set_len(terminated_length(*carrier, terminator));
  process(name, carrier);
}

void TclListSerialize::process(const char* name, std::string* s) {
  append(name, Tcl_NewStringObj(s->data(), tcl_length(s->size())));
}

}  // namespace nubix
