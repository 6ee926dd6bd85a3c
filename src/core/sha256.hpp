#pragma once
// SHA-256 taken piece by piece, for a body that is streamed to disk rather than held whole
// (util::sha256_hex digests bytes already in memory; both give the same text).
#include <memory>
#include <string>
#include <string_view>

namespace qir::util {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(std::string_view bytes);
    // The digest of everything added, as 64 lowercase hexadecimal characters; once.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

}  // namespace qir::util
