#pragma once
// A fresh folder per test, removed afterwards.
#include <filesystem>
#include <string>

namespace qir::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }
    // A folder of that name inside, created when missing.
    std::filesystem::path folder(const std::string& name) const;

private:
    std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
// A "/bin/sh" script with that body that only its owner may read, write and run.
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace qir::test
