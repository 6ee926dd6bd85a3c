#pragma once
// An environment variable changed for one test and put back afterwards.
#include <cstdlib>
#include <optional>
#include <string>

namespace qir::test {

class EnvOverride {
public:
    // Sets `name` to `value`; nothing unsets it.
    EnvOverride(const char* name, const std::optional<std::string>& value) : EnvOverride(name) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Leaves `name` as it is, for a test that changes it itself; the value of now comes back.
    explicit EnvOverride(const char* name) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
    }
    ~EnvOverride() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

}  // namespace qir::test
