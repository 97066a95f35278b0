#pragma once
// A parsed JSON value. Numbers keep their literal text, strings hold their decoded UTF-8 text,
// and every value remembers the byte span [begin, end) it was read from.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvinex::json {

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Type type = Type::Null;
  bool boolean = false;
  std::string text;             // decoded string, or the number's literal
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members in input order (a repeated key appears twice)
  size_t begin = 0;
  size_t end = 0;

  bool IsNull() const { return type == Type::Null; }
  bool IsObject() const { return type == Type::Object; }
  bool IsArray() const { return type == Type::Array; }
  bool IsString() const { return type == Type::String; }
  bool IsNumber() const { return type == Type::Number; }
  bool IsBool() const { return type == Type::Bool; }

  // The member with this exact key; the last one when the key repeats (the later one wins).
  const Value* Find(std::string_view key) const;

  static Value Null();
  static Value Bool(bool b);
  static Value String(std::string s);
  static Value Number(std::string literal);
  static Value Array(std::vector<Value> items);
  static Value Object(std::vector<Member> members);
};

struct Member {
  std::string key;
  Value value;
};

// The kind word of a value as error texts name it ("string", "number", "object", ...).
std::string_view KindName(Type t);

}  // namespace tarvinex::json
