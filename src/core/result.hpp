#pragma once
// Failures are values: a Result carries either the value or the plain sentence
// that the caller shows to the user.
#include <expected>
#include <string>

namespace qir {

template <class T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

inline Error fail(std::string message) { return Error(std::move(message)); }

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
