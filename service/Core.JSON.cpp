/*
 * Builds JSON trees in place: adders put an empty container into a parent and return a reference
 * to fill; JSONText serialises the result.
 */
#include "Core.JSON.h"

#include "Common.Error.h"

namespace {

TJSONValue& Member(TJSONValue& object, const std::string& name, TJSONValue value) {
  // Without this check, operator[] would silently turn a null value into an object.
  if (!object.is_object()) RaiseHardError("JSON value is not an object");
  TJSONValue& member = object[name];
  member = std::move(value);
  return member;
}

}  // namespace

TJSONValue& AddArray(TJSONValue& Object, const std::string& Name) {
  return Member(Object, Name, TJSONValue::array());
}

TJSONValue& AddObject(TJSONValue& Object, const std::string& Name) {
  return Member(Object, Name, TJSONValue::object());
}

TJSONValue& AddObject(TJSONValue& Array) {
  // push_back would likewise turn null into an array.
  if (!Array.is_array()) RaiseHardError("JSON value is not an array");
  Array.push_back(TJSONValue::object());
  return Array.back();
}

std::string JSONText(const TJSONValue& Value) {
  // The default strict handler would throw on invalid UTF-8.
  return Value.dump(-1, ' ', false, TJSONValue::error_handler_t::replace);
}
