// Fields: a serializable object whose serialize() is a lambda, so that a
// test case states its fields in one line. The lambda's captures must
// outlive the object.
#ifndef NUBIX_TESTS_SUPPORT_FIELDS_H
#define NUBIX_TESTS_SUPPORT_FIELDS_H

#include <functional>
#include <utility>

#include "nubix/serialize/SerializableObject.h"
#include "nubix/serialize/SerializeAction.h"

namespace nubix {
namespace test {

class Fields : public SerializableObject {
 public:
  explicit Fields(std::function<void(SerializeAction*)> f) : f_(std::move(f)) {}
  void serialize(SerializeAction* a) override { f_(a); }

 private:
  std::function<void(SerializeAction*)> f_;
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_FIELDS_H
