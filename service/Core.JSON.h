// The JSON object model of the page data, with the helpers that page fillers build it with.
// Objects keep their keys in the order of insertion.
//
// A returned reference stays valid until the next value is added to the same container: fill
// a created object or array before adding its next sibling.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

using TJSONValue = nlohmann::ordered_json;

// Adds an empty array to the object under the name (replacing a value of that name) and
// returns it.
TJSONValue& AddArray(TJSONValue& Object, const std::string& Name);
// Adds an empty object to the object under the name (replacing a value of that name) and
// returns it.
TJSONValue& AddObject(TJSONValue& Object, const std::string& Name);
// Appends an empty object to the array and returns it.
TJSONValue& AddObject(TJSONValue& Array);

// The compact JSON text of a value in UTF-8; bytes that are not UTF-8 become U+FFFD.
std::string JSONText(const TJSONValue& Value);
