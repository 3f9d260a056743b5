/*
 * Implements the generic part of a key-value table on top of the byte-level read_value,
 * write_value and remove_value. A key is flattened into a stack buffer of KEY_BUF_SIZE bytes,
 * capped at max_key_size_. A value is marshalled with a checksum as its type code followed by the
 * object, into the shared buf_. Reads unmarshal from buf_ and accept the value only when the
 * object plus the checksum fill the stored bytes exactly. The iterator reuses read_flat with its
 * current key bytes and decodes keys without a checksum.
 */
#include "nubix/storage/KeyValueTable.h"

#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/serialize/SerializeAction.h"

namespace nubix {

namespace {

// The stored record: the type code, then the object. When reading with an
// allocator the object is made for the code just read.
class StoredValue : public SerializableObject {
 public:
  // Used for writes, and for reads into an object the caller supplies.
  StoredValue(TypeCollection::TypeCode_t type, SerializableObject* obj)
      : type_(type), obj_(obj), allocator_(nullptr), bad_type_(false) {}
  // Used for reads that build the object from the stored type code.
  explicit StoredValue(TypeCollection::Allocator_t allocator)
      : type_(0), obj_(nullptr), allocator_(allocator), bad_type_(false) {}

  void serialize(SerializeAction* a) override {
    a->process("type", &type_);
    if (a->error()) return;
    // True only for a read with an allocator, after the type code has been read.
    if (allocator_ != nullptr && obj_ == nullptr) {
      // On allocator failure the value is not read, and obj_ stays null, so nothing is left for
      // the caller to free.
      if (allocator_(type_, &obj_) != 0 || obj_ == nullptr) {
        obj_ = nullptr;
        bad_type_ = true;
        return;
      }
    }
    a->process("value", obj_);
  }

  // Public so that read_flat can check bad_type_ and take obj_ after the action.
  TypeCollection::TypeCode_t type_;
  SerializableObject* obj_;
  TypeCollection::Allocator_t allocator_;
  bool bad_type_;
};

// Unmarshal that tells how many bytes the object read.
class CountingUnmarshal : public Unmarshal {
 public:
  // consumed() is the reader's offset after action(), which is the count of bytes the object read.
  CountingUnmarshal(const u_char* buf, size_t length, int options)
      : Unmarshal(CONTEXT_LOCAL, buf, length, options) {}
  size_t consumed() const { return offset(); }
};

}  // namespace

// Clamping to KEY_BUF_SIZE keeps flatten from writing past the KEY_BUF_SIZE stack buffers. For
// example, a requested 120 stays 120 when the buffer is larger.
KeyValueTable::KeyValueTable(const char* classname, const char* logpath,
                             const std::string& table_name, size_t max_key_size)
    : DurableTableImpl(table_name, true),
      Logger(classname, "%s/%s", logpath, table_name.c_str()),
      max_key_size_(max_key_size < KEY_BUF_SIZE ? max_key_size : KEY_BUF_SIZE) {}

KeyValueTable::~KeyValueTable() {}

void KeyValueTable::encode_value(TypeCollection::TypeCode_t type, const SerializableObject* data,
                                 ExpandableBuffer* out) {
  StoredValue v(type, const_cast<SerializableObject*>(data));
  // USE_CRC adds the checksum that read_flat accounts for as CRC_SIZE trailing bytes.
  Marshal m(Serialize::CONTEXT_LOCAL, out, Serialize::USE_CRC);
  m.action(&v);
}

int KeyValueTable::key_bytes(const SerializableObject& key, u_char* buf, size_t* len) {
  *len = flatten(key, buf, max_key_size_);
  // flatten returns 0 both for a key with no bytes and for one that is too long, so MarshalSize is
  // used to tell these apart. A 130-byte key with a limit of 120 gives DS_BUFSIZE, and an empty
  // key gives DS_ERR.
  if (*len != 0) return DS_OK;
  MarshalSize sizer(Serialize::CONTEXT_LOCAL);
  sizer.action(&key);
  if (sizer.size() == 0) {
    // A key object without fields: the file store could not name it.
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "key flattens to no bytes");
    return DS_ERR;
  }
  if (log_enabled(LOG_ERR)) {
    logf(LOG_ERR, "key of %zu bytes is longer than the %zu bytes this store accepts",
         sizer.size(), max_key_size_);
  }
  return DS_BUFSIZE;
}

int KeyValueTable::read_object(const SerializableObject& key, SerializableObject* data,
                               SerializableObject** made, TypeCollection::Allocator_t allocator) {
  u_char kbuf[KEY_BUF_SIZE];
  size_t klen;
  int kret = key_bytes(key, kbuf, &klen);
  if (kret != DS_OK) return kret;
  return read_flat(kbuf, klen, data, made, allocator);
}

int KeyValueTable::read_flat(const u_char* kbuf, size_t klen, SerializableObject* data,
                             SerializableObject** made, TypeCollection::Allocator_t allocator) {
  // buf_ is shared by every call on the table, so the value must be decoded before the next table
  // call.
  int ret = read_value(kbuf, klen, &buf_);
  if (ret != DS_OK) return ret;

  const u_char* bytes = buf_.len() != 0 ? reinterpret_cast<const u_char*>(buf_.raw_buf()) : kbuf;
  // Without an allocator the value is decoded into data, and the stored type code is not compared
  // with anything.
  StoredValue v = allocator != nullptr ? StoredValue(allocator) : StoredValue(0, data);
  CountingUnmarshal u(bytes, buf_.len(), Serialize::USE_CRC);
  u.action(&v);
  if (v.bad_type_) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "stored value has unknown type code %u", v.type_);
    return DS_BADTYPE;
  }
  // The value must be filled exactly. For a stored value of 50 bytes, the object must read 50 -
  // CRC_SIZE bytes; reading fewer means trailing bytes were left over.
  if (u.error() || u.consumed() + StoredValueFormat::CRC_SIZE != buf_.len()) {
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "damaged value of %zu bytes in table %s (%s)", buf_.len(), name(),
           u.error() ? "check or length failed" : "object does not fill it");
    }
    // Only an object made by the allocator is freed. The caller's data object is left as partly
    // decoded.
    if (allocator != nullptr) delete v.obj_;
    return DS_ERR;
  }
  // *made is set only on success, so on any error the caller receives no object.
  if (made != nullptr) *made = v.obj_;
  return DS_OK;
}

int KeyValueTable::get(const SerializableObject& key, SerializableObject* data) {
  return read_object(key, data, nullptr, nullptr);
}

int KeyValueTable::get(const SerializableObject& key, SerializableObject** data,
                       TypeCollection::Allocator_t allocator) {
  return read_object(key, nullptr, data, allocator);
}

int KeyValueTable::put(const SerializableObject& key, TypeCollection::TypeCode_t type,
                       const SerializableObject* data, int flags) {
  u_char kbuf[KEY_BUF_SIZE];
  size_t klen;
  int kret = key_bytes(key, kbuf, &klen);
  if (kret != DS_OK) return kret;
  // The encoded value replaces whatever buf_ held from the previous call.
  encode_value(type, data, &buf_);
  return write_value(kbuf, klen, reinterpret_cast<const u_char*>(buf_.raw_buf()), buf_.len(),
                     flags);
}

int KeyValueTable::del(const SerializableObject& key) {
  u_char kbuf[KEY_BUF_SIZE];
  size_t klen;
  int kret = key_bytes(key, kbuf, &klen);
  if (kret != DS_OK) return kret;
  return remove_value(kbuf, klen);
}

int KeyValueIterator::get_value(SerializableObject* data) {
  if (cur_key_.empty()) return DS_ERR;  // before the first next()
  return table_->read_flat(reinterpret_cast<const u_char*>(cur_key_.data()), cur_key_.size(),
                           data, nullptr, nullptr);
}

int KeyValueIterator::get_key(SerializableObject* key) {
  // Keys are read with no checksum option, and must be consumed whole, so a key object of a
  // different shape than the stored bytes gives DS_ERR.
  const u_char* bytes = reinterpret_cast<const u_char*>(cur_key_.data());
  CountingUnmarshal u(bytes, cur_key_.size(), 0);
  u.action(key);
  if (u.error() || u.consumed() != cur_key_.size()) return DS_ERR;
  return DS_OK;
}

}  // namespace nubix
