/*
 * Keeps each secret in a single vector and zeroes it with sodium_memzero before the memory is
 * given up or replaced.
 */
#include "provider/secret_bytes.h"

#include <sodium.h>

namespace tarvinex::provider {

SecretBytes::SecretBytes(std::string_view bytes) : data_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.data_.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The current secret is zeroed before the other's buffer takes its place.
    Wipe();
    data_ = std::move(other.data_);
    other.data_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { Wipe(); }

void SecretBytes::Wipe() {
  // The whole capacity is zeroed, not only the size, so bytes beyond the current end are cleared
  // too.
  if (data_.capacity() > 0) sodium_memzero(data_.data(), data_.capacity());
  data_.clear();
}

}  // namespace tarvinex::provider
