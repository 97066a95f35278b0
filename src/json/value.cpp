/*
 * Builds and inspects Value trees: factory functions set the type and payload and leave the byte
 * span at zero, Find looks up object members, and KindName gives the word used in error texts.
 */
#include "json/value.h"

namespace tarvinex::json {

// Scans from the back, so the last of repeated keys wins; the search is linear in the member
// count.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// A default Value already has type Null.
Value Value::Null() { return Value{}; }

Value Value::Bool(bool b) {
  Value v;
  v.type = Type::Bool;
  v.boolean = b;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.type = Type::String;
  v.text = std::move(s);
  return v;
}

// The literal is stored as given, with no check that it is a valid JSON number.
Value Value::Number(std::string literal) {
  Value v;
  v.type = Type::Number;
  v.text = std::move(literal);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.type = Type::Array;
  v.items = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.type = Type::Object;
  v.members = std::move(members);
  return v;
}

std::string_view KindName(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  // Reached only for a Type value outside the listed enumerators.
  return "value";
}

}  // namespace tarvinex::json
