// Finding the terminator of a terminated BufferCarrier (the form
// process(name, carrier, terminator)), shared by the actions that write
// such a carrier as the bytes before its terminator.
#ifndef NUBIX_SERIALIZE_CARRIERTERMINATOR_H
#define NUBIX_SERIALIZE_CARRIERTERMINATOR_H

#include <sys/types.h>

#include <cstddef>
#include <cstring>

#include "nubix/util/BufferCarrier.h"

namespace nubix {

// Looks for the first terminator byte of a carrier: within len() bytes when
// len() is set, else in the C string at buf(), where the search also ends at
// a NUL byte. With c_string the search is the C-string one whatever len()
// says (a carrier whose length leaves its terminator out). Stores in *index
// the number of bytes before the terminator, or the number of bytes searched
// when there is none, and returns whether one was found. An empty carrier
// (null buf()) holds no bytes.
inline bool find_terminator(const BufferCarrier<unsigned char>& carrier, u_char terminator,
                            size_t* index, bool c_string = false) {
  const u_char* b = carrier.buf();
  if (b == nullptr) {
    *index = 0;
    return false;
  }
  if (carrier.len() != 0 && !c_string) {
    const void* t = memchr(b, terminator, carrier.len());
    *index = t != nullptr ? static_cast<size_t>(static_cast<const u_char*>(t) - b) : carrier.len();
    return t != nullptr;
  }
  size_t i = 0;
  while (b[i] != terminator && b[i] != '\0') ++i;
  *index = i;
  return b[i] == terminator;
}

// The number of bytes before the first terminator (all of them when there
// is none).
inline size_t terminated_length(const BufferCarrier<unsigned char>& carrier, u_char terminator) {
  size_t i;
  find_terminator(carrier, terminator, &i);
  return i;
}

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_CARRIERTERMINATOR_H
