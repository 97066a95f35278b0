#pragma once
// The one owner of secret bytes in memory: move-only, and zeroed with sodium_memzero when wiped,
// overwritten by a move or destroyed, so no copy outlives its use.

#include <cstddef>
#include <string_view>
#include <vector>

namespace tarvinex::provider {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::string_view View() const { return {data_.data(), data_.size()}; }
  size_t Size() const { return data_.size(); }
  bool Empty() const { return data_.empty(); }
  // Zeroes the bytes and leaves the value empty; the buffer itself stays allocated until
  // destruction.
  void Wipe();

 private:
  std::vector<char> data_;
};

}  // namespace tarvinex::provider
