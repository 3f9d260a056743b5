// Enumerations shared by every serialization action, and InAddrPtr.
#ifndef NUBIX_SERIALIZE_SERIALIZE_H
#define NUBIX_SERIALIZE_SERIALIZE_H

#include <netinet/in.h>

namespace nubix {

class Serialize {
 public:
  typedef enum {
    MARSHAL = 1,
    UNMARSHAL = 2,
    INFO = 3,  // inspects only: sizes, schemas
  } action_t;

  typedef enum {
    CONTEXT_UNKNOWN = 1,
    CONTEXT_NETWORK = 2,
    CONTEXT_LOCAL = 3,
  } context_t;

  // Option bits; bits above these are defined by each action class.
  enum { USE_CRC = 1 };

  // Flags of process(name, u_char** buf, u_int32_t* len, int flags).
  enum { ALLOC_MEM = 1, NULL_TERMINATED = 2 };
};

// Wraps an IPv4 address field so that an action uses its address form.
class InAddrPtr {
 public:
  explicit InAddrPtr(in_addr_t* addr) : addr_(addr) {}
  in_addr_t* addr() const { return addr_; }

 private:
  in_addr_t* const addr_;
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_SERIALIZE_H
