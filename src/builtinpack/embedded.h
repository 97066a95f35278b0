#pragma once
// The files of the built-in pack, carried inside the program (made at build time from data/).

#include <span>
#include <string_view>

namespace tarvinex::builtinpack {

struct EmbeddedFile {
  std::string_view name;  // "minimax-audio/capability-pack.json"
  std::string_view bytes;
};

std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace tarvinex::builtinpack
