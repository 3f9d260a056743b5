// log_vsnprintf: vsnprintf plus the "*%p" conversion, whose argument is a
// Formatter that prints itself in place.
//
// Formats without "*%p" go straight to vsnprintf. Otherwise the format is
// walked conversion by conversion: each argument is fetched with va_arg by
// its length modifier and printed with snprintf, so the va_list is only ever
// advanced here.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "nubix/debug/Formatter.h"
#include "nubix/debug/Log.h"

namespace nubix {

namespace {

// Appends to a bounded buffer while counting the complete length.
struct Out {
  // Full length of everything put so far, which may exceed size; only the part before size - 1 is
  // stored.
  char* buf;
  size_t size;
  size_t len;

  // Copies what fits while keeping one byte for the NUL, but always counts all n bytes. Example:
  // size 8, len 5, n 4: room 2, two bytes copied, len becomes 9.
  void put(const char* s, size_t n) {
    if (len + 1 < size) {
      size_t room = size - 1 - len;
      memcpy(buf + len, s, n < room ? n : room);
    }
    len += n;
  }
  // Null once the text has reached or passed the end of the buffer.
  char* tail() { return len < size ? buf + len : nullptr; }
  size_t room() const { return len < size ? size - len : 0; }
  // NUL at the text end, or at the last byte when truncated; a zero-size buffer gets nothing.
  void finish() {
    if (size > 0) buf[len < size ? len : size - 1] = '\0';
  }
};

void put_formatter(Out* out, const Formatter* f) {
  if (f == nullptr) {
    out->put("(null)", 6);
    return;
  }
  size_t room = out->room();
  char tmp[1];
  // With no room a one-byte scratch buffer stands in, so format() only reports the length it
  // needs, which still counts toward len.
  int n = f->format(room > 0 ? out->tail() : tmp, room > 0 ? room : 1);
  if (n < 0) n = 0;
  out->len += static_cast<size_t>(n);
}

// Prints one conversion specifier (cspec holds "%...c", NUL-terminated).
template <typename T>
void put_one(Out* out, const char* cspec, int nstar, const int* stars, T v) {
  // Same scratch trick as put_formatter: snprintf with size 1 writes just a NUL and returns the
  // full length.
  char tmp[1];
  size_t room = out->room();
  char* dst = room > 0 ? out->tail() : tmp;
  if (room == 0) room = 1;
  int n;
  // Star values go before the value, matching the order in which the specifier names width and
  // then precision.
  if (nstar == 0) n = snprintf(dst, room, cspec, v);
  else if (nstar == 1) n = snprintf(dst, room, cspec, stars[0], v);
  else n = snprintf(dst, room, cspec, stars[0], stars[1], v);
  // A negative snprintf result adds nothing to the length.
  if (n > 0) out->len += static_cast<size_t>(n);
}

}  // namespace

int log_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
  // Without "*%p" vsnprintf consumes ap directly; the walk below is only for formats that contain
  // one.
  if (strstr(fmt, "*%p") == nullptr) return vsnprintf(buf, size, fmt, ap);

  Out out{buf, size, 0};
  const char* p = fmt;
  while (*p != '\0') {
    // Checked before '%', so the '*' of "*%p" never reaches the output as literal text.
    if (p[0] == '*' && p[1] == '%' && p[2] == 'p') {
      put_formatter(&out, va_arg(ap, const Formatter*));
      p += 3;
      continue;
    }
    if (*p != '%') {
      const char* q = p;
      while (*q != '\0' && *q != '%' && !(q[0] == '*' && q[1] == '%' && q[2] == 'p')) ++q;
      // The literal run stops at a '%' or at the start of "*%p", whichever comes first.
      out.put(p, static_cast<size_t>(q - p));
      p = q;
      continue;
    }
    if (p[1] == '%') {
      out.put("%", 1);
      p += 2;
      continue;
    }
    // Collect one conversion specifier.
    const char* start = p++;
    int stars[2];
    int nstar = 0;
    while (*p != '\0' && strchr("-+ #0'", *p) != nullptr) ++p;
    if (*p == '*') {
      // A '*' width takes its int argument here, before the precision and before the value, as
      // printf reads them.
      stars[nstar++] = va_arg(ap, int);
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        stars[nstar++] = va_arg(ap, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') ++p;
      }
    }
    // "q" is treated as "ll"; "L" only matters for floating conversions.
    enum { NONE, HH, H, L, LL, BIGL, J, Z, T } mod = NONE;
    if (p[0] == 'h' && p[1] == 'h') { mod = HH; p += 2; }
    else if (p[0] == 'h') { mod = H; ++p; }
    else if (p[0] == 'l' && p[1] == 'l') { mod = LL; p += 2; }
    else if (p[0] == 'l') { mod = L; ++p; }
    else if (p[0] == 'q') { mod = LL; ++p; }
    else if (p[0] == 'L') { mod = BIGL; ++p; }
    else if (p[0] == 'j') { mod = J; ++p; }
    else if (p[0] == 'z') { mod = Z; ++p; }
    else if (p[0] == 't') { mod = T; ++p; }
    char conv = *p;
    // A format ending inside a specifier writes it as text and fetches no argument.
    if (conv == '\0') {  // a dangling '%': print it as it stands
      out.put(start, static_cast<size_t>(p - start));
      break;
    }
    ++p;
    char cspec[64];
    size_t speclen = static_cast<size_t>(p - start);
    // A specifier of 64 or more characters is copied as text and no value argument is fetched for
    // it.
    if (speclen >= sizeof(cspec)) {  // absurd specifier: print it literally
      out.put(start, speclen);
      continue;
    }
    memcpy(cspec, start, speclen);
    cspec[speclen] = '\0';
    switch (conv) {
      case 'd': case 'i':
        switch (mod) {
          case LL: put_one(&out, cspec, nstar, stars, va_arg(ap, long long)); break;
          case L: put_one(&out, cspec, nstar, stars, va_arg(ap, long)); break;
          case J: put_one(&out, cspec, nstar, stars, va_arg(ap, intmax_t)); break;
          case Z: put_one(&out, cspec, nstar, stars, va_arg(ap, ssize_t)); break;
          case T: put_one(&out, cspec, nstar, stars, va_arg(ap, ptrdiff_t)); break;
          default: put_one(&out, cspec, nstar, stars, va_arg(ap, int)); break;
        }
        break;
      case 'o': case 'u': case 'x': case 'X':
        switch (mod) {
          case LL: put_one(&out, cspec, nstar, stars, va_arg(ap, unsigned long long)); break;
          case L: put_one(&out, cspec, nstar, stars, va_arg(ap, unsigned long)); break;
          case J: put_one(&out, cspec, nstar, stars, va_arg(ap, uintmax_t)); break;
          case Z: put_one(&out, cspec, nstar, stars, va_arg(ap, size_t)); break;
          // The t modifier with an unsigned conversion reads a ptrdiff_t, which has the same size
          // as its unsigned counterpart.
          case T: put_one(&out, cspec, nstar, stars, va_arg(ap, ptrdiff_t)); break;
          default: put_one(&out, cspec, nstar, stars, va_arg(ap, unsigned int)); break;
        }
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (mod == BIGL) put_one(&out, cspec, nstar, stars, va_arg(ap, long double));
        else put_one(&out, cspec, nstar, stars, va_arg(ap, double));
        break;
      case 'c':
        put_one(&out, cspec, nstar, stars, va_arg(ap, int));
        break;
      case 's':
        put_one(&out, cspec, nstar, stars, va_arg(ap, const char*));
        break;
      case 'p':
        put_one(&out, cspec, nstar, stars, va_arg(ap, void*));
        break;
      // The pointer argument is fetched so that later arguments line up; nothing is stored through
      // it.
      case 'n':  // never written through; consume the argument
        (void)va_arg(ap, void*);
        break;
      case 'm':
        // %m takes no argument; snprintf prints the text for errno itself, and the 0 only fills
        // the value slot in put_one.
        put_one(&out, cspec, nstar, stars, 0);
        break;
      // No argument is fetched for an unknown conversion, so arguments after it may not match
      // their specifiers.
      default:  // unknown conversion: print it literally
        out.put(start, speclen);
        break;
    }
  }
  out.finish();
  // Like vsnprintf, this is the length of the complete text, so a result >= size means truncation.
  return static_cast<int>(out.len);
}

int log_snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = log_vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

}  // namespace nubix
