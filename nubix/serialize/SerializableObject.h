// An object that lists its fields once, in serialize(), by calling the
// action's process(name, &field) for each.
#ifndef NUBIX_SERIALIZE_SERIALIZABLEOBJECT_H
#define NUBIX_SERIALIZE_SERIALIZABLEOBJECT_H

namespace nubix {

class SerializeAction;

class SerializableObject {
 public:
  virtual ~SerializableObject() {}
  virtual void serialize(SerializeAction* a) { (void)a; }
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_SERIALIZABLEOBJECT_H
