#include "nubix/serialize/StreamSerialize.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/util/ScopeMalloc.h"

namespace nubix {

namespace {

// The name a length field is visited under: the field's name + ".len".
class LenName {
 public:
  explicit LenName(const char* name) {
    snprintf(buf_, sizeof(buf_), "%s.len", name != nullptr ? name : "");
  }
  const char* c_str() const { return buf_; }

 private:
  char buf_[128];
};

// Index of the first terminator byte. A carrier with a length set is
// searched only within it; without one the caller promises a terminator.
size_t terminator_index(const BufferCarrier<unsigned char>* carrier, u_char terminator) {
  const u_char* p = carrier->buf();
  ASSERT(p != nullptr);
  if (carrier->len() != 0) {
    const void* t = memchr(p, terminator, carrier->len());
    ASSERTF(t != nullptr, "buffer of %zu bytes holds no terminator", carrier->len());
    return static_cast<size_t>(static_cast<const u_char*>(t) - p);
  }
  size_t i = 0;
  while (p[i] != terminator) ++i;
  return i;
}

}  // namespace

// ---------------------------------------------------------------- writing

StreamSerialize::StreamSerialize(OutByteStream* stream, Serialize::context_t context)
    : SerializeAction(Serialize::MARSHAL, context, 0), stream_(stream) {}

StreamSerialize::~StreamSerialize() {}

void StreamSerialize::begin_action() { stream_->begin(); }

void StreamSerialize::end_action() { stream_->end(); }

void StreamSerialize::write(const u_char* buf, size_t len) {
  if (stream_->write(buf, len) != 0) signal_error();
}

void StreamSerialize::process(const char*, u_int64_t* i) {
  if (error()) return;
  u_char b[8];
  u_int64_t v = *i;
  for (int k = 7; k >= 0; --k) {
    b[k] = static_cast<u_char>(v & 0xff);
    v >>= 8;
  }
  write(b, sizeof(b));
}

void StreamSerialize::process(const char*, u_int32_t* i) {
  if (error()) return;
  u_char b[4] = {static_cast<u_char>(*i >> 24), static_cast<u_char>(*i >> 16),
                 static_cast<u_char>(*i >> 8), static_cast<u_char>(*i)};
  write(b, sizeof(b));
}

void StreamSerialize::process(const char*, u_int16_t* i) {
  if (error()) return;
  u_char b[2] = {static_cast<u_char>(*i >> 8), static_cast<u_char>(*i)};
  write(b, sizeof(b));
}

void StreamSerialize::process(const char*, u_int8_t* i) {
  if (error()) return;
  u_char b[1] = {*i};
  write(b, sizeof(b));
}

void StreamSerialize::process(const char*, bool* bl) {
  if (error()) return;
  u_char b[1] = {static_cast<u_char>(*bl ? 1 : 0)};
  write(b, sizeof(b));
}

void StreamSerialize::process(const char*, u_char* bp, u_int32_t len) {
  if (error()) return;
  write(bp, len);
}

void StreamSerialize::process(const char* name, BufferCarrier<unsigned char>* carrier) {
  if (error()) return;
  ASSERT(carrier->len() <= 0xffffffffu);
  u_int32_t len = static_cast<u_int32_t>(carrier->len());
  LenName lname(name);
  process(lname.c_str(), &len);
  process(name, carrier->buf(), len);
}

void StreamSerialize::process(const char* name, BufferCarrier<unsigned char>* carrier,
                              u_char terminator) {
  if (error()) return;
  carrier->set_len(terminator_index(carrier, terminator) + 1);
  process(name, carrier);
}

void StreamSerialize::process(const char* name, std::string* s) {
  if (error()) return;
  ASSERT(s->size() <= 0xffffffffu);
  u_int32_t len = static_cast<u_int32_t>(s->size());
  LenName lname(name);
  process(lname.c_str(), &len);
  if (error()) return;
  write(reinterpret_cast<const u_char*>(s->data()), len);
}

// ---------------------------------------------------------------- reading

StreamUnserialize::StreamUnserialize(InByteStream* stream, Serialize::context_t context)
    : SerializeAction(Serialize::UNMARSHAL, context, 0), stream_(stream) {}

StreamUnserialize::~StreamUnserialize() {}

void StreamUnserialize::begin_action() { stream_->begin(); }

void StreamUnserialize::end_action() { stream_->end(); }

bool StreamUnserialize::read(u_char* buf, size_t len) {
  if (stream_->read(buf, len) != 0) signal_error();
  return !error();
}

u_char* StreamUnserialize::read_block(size_t len) {
  if (len == 0) return nullptr;
  // Small blocks in one read; large ones grow piece by piece so that the
  // allocation never runs far ahead of the bytes the stream delivered.
  size_t have = 0;
  size_t cap = len < READ_PIECE ? len : READ_PIECE;
  u_char* block = static_cast<u_char*>(malloc(cap));
  if (block == nullptr) {
    signal_error();
    return nullptr;
  }
  while (have < len) {
    if (have == cap) {
      size_t next = cap * 2 < len ? cap * 2 : len;
      void* p = realloc(block, next);
      if (p == nullptr) {
        free(block);
        signal_error();
        return nullptr;
      }
      block = static_cast<u_char*>(p);
      cap = next;
    }
    size_t piece = cap - have;
    if (piece > READ_PIECE) piece = READ_PIECE;
    if (!read(block + have, piece)) {
      free(block);
      return nullptr;
    }
    have += piece;
  }
  return block;
}

void StreamUnserialize::process(const char*, u_int64_t* i) {
  if (error()) return;
  u_char b[8];
  if (!read(b, sizeof(b))) return;
  u_int64_t v = 0;
  for (int k = 0; k < 8; ++k) v = (v << 8) | b[k];
  *i = v;
}

void StreamUnserialize::process(const char*, u_int32_t* i) {
  if (error()) return;
  u_char b[4];
  if (!read(b, sizeof(b))) return;
  *i = (static_cast<u_int32_t>(b[0]) << 24) | (static_cast<u_int32_t>(b[1]) << 16) |
       (static_cast<u_int32_t>(b[2]) << 8) | static_cast<u_int32_t>(b[3]);
}

void StreamUnserialize::process(const char*, u_int16_t* i) {
  if (error()) return;
  u_char b[2];
  if (!read(b, sizeof(b))) return;
  *i = static_cast<u_int16_t>((b[0] << 8) | b[1]);
}

void StreamUnserialize::process(const char*, u_int8_t* i) {
  if (error()) return;
  u_char b[1];
  if (!read(b, sizeof(b))) return;
  *i = b[0];
}

void StreamUnserialize::process(const char*, bool* bl) {
  if (error()) return;
  u_char b[1];
  if (!read(b, sizeof(b))) return;
  *bl = b[0] != 0;
}

void StreamUnserialize::process(const char*, u_char* bp, u_int32_t len) {
  if (error()) return;
  read(bp, len);
}

void StreamUnserialize::process(const char* name, BufferCarrier<unsigned char>* carrier) {
  if (error()) return;
  u_int32_t len = 0;
  LenName lname(name);
  process(lname.c_str(), &len);
  if (error()) return;
  u_char* block = read_block(len);
  if (error()) return;
  carrier->set_buf(block, len, block != nullptr);
}

void StreamUnserialize::process(const char* name, BufferCarrier<unsigned char>* carrier,
                                u_char terminator) {
  if (error()) return;
  // Read as a counted buffer. The writer always stores the terminator as
  // the last byte; a block without it (a damaged file) is refused, so that
  // no caller walks off an unterminated buffer.
  BufferCarrier<unsigned char> got;
  process(name, &got);
  if (error()) return;
  if (got.len() == 0 || got.buf()[got.len() - 1] != terminator) {
    free(got.buf());
    signal_error();
    return;
  }
  carrier->set_buf(got.buf(), got.len(), true);
}

void StreamUnserialize::process(const char* name, std::string* s) {
  if (error()) return;
  ASSERT(s != nullptr);
  u_int32_t len = 0;
  LenName lname(name);
  process(lname.c_str(), &len);
  if (error()) return;
  ScopeMalloc block(read_block(len));
  if (error()) return;
  if (len == 0) {
    s->clear();
  } else {
    s->assign(static_cast<const char*>(block.ptr()), len);
  }
}

}  // namespace nubix
