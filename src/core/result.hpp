#pragma once
// Failures are values: a Result carries either the value or the plain sentence
// that the caller shows to the user. Neither a Result nor an Error may be dropped
// unread: a caller that has nothing to do with one says so with (void) and a reason.
#include <expected>
#include <string>
#include <utility>

namespace qir {

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
public:
    using Base = std::expected<T, std::string>;
    using Base::Base;
    Result() = default;
    // The library's own form, as and_then / transform / or_else answer it.
    Result(Base base) : Base(std::move(base)) {}
};

class [[nodiscard]] Error : public std::unexpected<std::string> {
public:
    using std::unexpected<std::string>::unexpected;
};

// Compared as the library compares its own results (a value with a value, a failure's text
// with a failure's text); spelled out because the library's templates do not see through
// the derived types.
template <class T>
bool operator==(const Result<T>& a, const Result<T>& b) {
    return static_cast<const typename Result<T>::Base&>(a) == static_cast<const typename Result<T>::Base&>(b);
}
template <class T>
bool operator==(const Result<T>& a, const Error& b) {
    return !a.has_value() && a.error() == b.error();
}

[[nodiscard]] inline Error fail(std::string message) { return Error(std::move(message)); }

}  // namespace qir

// Propagates a failure to the caller; yields the value otherwise.
#define TRY(expr)                                                      \
    ({                                                                 \
        auto&& qir_try_result_ = (expr);                               \
        if (!qir_try_result_) return ::qir::Error(std::move(qir_try_result_).error()); \
        std::move(qir_try_result_).value();                            \
    })

// For results without a value (Result<void>).
#define TRY_VOID(expr)                                                 \
    do {                                                               \
        auto&& qir_try_result_ = (expr);                               \
        if (!qir_try_result_) return ::qir::Error(std::move(qir_try_result_).error()); \
    } while (0)
