#pragma once
// Errors are values. An Error carries the full text that the program prints, an optional kind
// ("invalid", "blocked", ...) and code, an optional typed detail, and the error it wraps, so a caller
// can find a typed detail anywhere in the chain with Find<T>().

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"

namespace tarvinex::base {

// Base of typed error details (a pack error, a runtime error, ...). Find<T> looks for them by type.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A new error whose text is `message`; cause stays reachable through Cause() and Find().
  // The caller decides where the cause's text goes, as with fmt.Errorf("...: %w").
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& Message() const { return message_; }
  const std::string& Kind() const { return kind_; }
  const std::string& Code() const { return code_; }
  const Error* Cause() const { return cause_.get(); }

  Error& WithKind(std::string kind) & {
    kind_ = std::move(kind);
    return *this;
  }
  Error&& WithKind(std::string kind) && { return std::move(WithKind(std::move(kind))); }
  Error& WithCode(std::string code) & {
    code_ = std::move(code);
    return *this;
  }
  Error&& WithCode(std::string code) && { return std::move(WithCode(std::move(code))); }
  template <class D>
  Error&& WithDetail(D detail) && {
    detail_ = std::make_shared<D>(std::move(detail));
    return std::move(*this);
  }

  // The first detail of type D along the chain, this error first.
  template <class D>
  const D* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (const auto* d = dynamic_cast<const D*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

  // True when this error or one it wraps has the given code.
  bool HasCode(std::string_view code) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->code_ == code) return true;
    }
    return false;
  }

 private:
  std::string message_;
  std::string kind_;
  std::string code_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

// A value or an Error; the result of a call that can fail must be looked at.
template <class T>
class [[nodiscard]] Expected : public BasicExpected<T, Error> {
 public:
  using BasicExpected<T, Error>::BasicExpected;
  Expected(const BasicExpected<T, Error>& other) : BasicExpected<T, Error>(other) {}  // NOLINT
  Expected(BasicExpected<T, Error>&& other) : BasicExpected<T, Error>(std::move(other)) {}  // NOLINT
};
using Status = Expected<void>;

inline Unexpected<Error> Fail(Error e) { return Unexpected<Error>(std::move(e)); }
inline Unexpected<Error> Fail(std::string message) { return Unexpected<Error>(Error(std::move(message))); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap(cause, "reading spec: ") is fmt.Errorf("reading spec: %w", cause).
inline Error Wrap(Error cause, std::string_view prefix) {
  std::string text(prefix);
  text += cause.Message();
  return Error(std::move(text), std::move(cause));
}

}  // namespace tarvinex::base

// Propagate an error from an Expected expression: TX_TRY(auto v, Parse(x));
#define TX_CONCAT_INNER(a, b) a##b
#define TX_CONCAT(a, b) TX_CONCAT_INNER(a, b)
#define TX_TRY_STATUS(expr)                                                           \
  do {                                                                                \
    auto&& tx_status_ = (expr);                                                       \
    if (!tx_status_) return ::tarvinex::base::Fail(std::move(tx_status_).error());    \
  } while (0)
#define TX_TRY_IMPL(tmp, decl, expr)                                                  \
  auto tmp = (expr);                                                                  \
  if (!tmp) return ::tarvinex::base::Fail(std::move(tmp).error());                    \
  decl = std::move(*tmp)
#define TX_TRY(decl, expr) TX_TRY_IMPL(TX_CONCAT(tx_try_, __LINE__), decl, expr)
