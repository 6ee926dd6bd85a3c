#pragma once
// The vault's backend in a file of its own in the data folder, for machines without a
// Secret Service (a server, a container) when the user asks for it with
// --password-store=basic. The secrets are protected only by the file's permissions: the
// file is 0600 in the 0700 data folder, and a file that others could read is narrowed first.
#include "storage/vault_backend.hpp"

#include <filesystem>
#include <memory>

namespace qir::keystore {

// The vault in one file of its own (mode 0600), for machines without a Secret Service.
std::unique_ptr<VaultBackend> file_backend(std::filesystem::path file);

}  // namespace qir::keystore
