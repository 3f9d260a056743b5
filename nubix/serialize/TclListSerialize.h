// TclListSerialize turns a serializable object into a Tcl list of
// alternating field names and values, so that a Tcl command can return an
// object's state to a script. It only writes. It owns no Tcl object: the
// caller's list receives the result and stays the caller's. Tcl objects
// belong to their interpreter's thread, and so does the action.
//
// List format, per field in visiting order: the name, then the value.
//
//   u_int64_t             a wide integer (Tcl reads the 64 bits as signed)
//   u_int32_t             an integer (Tcl reads the 32 bits as signed: from
//                         2147483648 up the value is negative)
//   u_int16/8_t, bool     an integer, zero-extended (bool: 0 or 1)
//   bytes (buf, len)      a byte array of the len bytes
//   BufferCarrier         a string of its len() bytes
//   BufferCarrier + term  a string of the bytes before the terminator (the
//                         carrier's length is set to their number)
//   std::string           a string of all its bytes, NULs included
//   nested object         a list of its own names and values; a list of one
//                         name and value is replaced by the value alone,
//                         unless KEEP_SINGLETON_SUBLISTS is set
//   signed forms          as the unsigned form of the same width
#ifndef NUBIX_SERIALIZE_TCLLISTSERIALIZE_H
#define NUBIX_SERIALIZE_TCLLISTSERIALIZE_H

#include <sys/types.h>
#include <tcl.h>

#include <string>

#include "nubix/serialize/SerializeAction.h"

namespace nubix {

class TclListSerialize : public SerializeAction {
 public:
  enum { KEEP_SINGLETON_SUBLISTS = 1 };

  // list_obj is an unshared list (normally empty), not owned; interp is
  // not owned either.
  TclListSerialize(Tcl_Interp* interp, Tcl_Obj* list_obj, context_t context, int options);
  ~TclListSerialize() override;

  using SerializeAction::action;
  int action(const SerializableObject* obj) {
    return action(const_cast<SerializableObject*>(obj));
  }

  using SerializeAction::process;
  // obj must not be null.
  void process(const char* name, SerializableObject* obj) override;
  void process(const char* name, u_int64_t* i) override;
  void process(const char* name, u_int32_t* i) override;
  void process(const char* name, u_int16_t* i) override;
  void process(const char* name, u_int8_t* i) override;
  void process(const char* name, bool* b) override;
  void process(const char* name, u_char* bp, u_int32_t len) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier,
               u_char terminator) override;
  void process(const char* name, std::string* s) override;

 private:
  void append(const char* name, Tcl_Obj* value);

  Tcl_Interp* const interp_;
  Tcl_Obj* list_obj_;  // the caller's list, or a nested object's sub-list
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_TCLLISTSERIALIZE_H
