#pragma once
// Keys for the databases of tests whose checks do not depend on how a key is made.
//
// The program hands SQLCipher its keys as passphrases, which SQLCipher stretches with 256,000
// rounds of PBKDF2 at every open: a sixth of a second of processor time, paid again by each
// test process, each reopening and each sqlcipher shell that reads the file, and most of what
// a short database test costs. A key in SQLCipher's raw form (x'…' around 64 hex digits) is
// used as it is: the file is encrypted all the same and a wrong key still fails. The tests of
// the program's own keys (the vault's, the machine's, the shell's forms) keep passphrases.
#include <cctype>
#include <cstdlib>
#include <string>

namespace qir::test {

// A raw key of 64 times `digit`, a hex digit.
inline std::string raw_db_key(char digit) {
    if (!std::isxdigit(static_cast<unsigned char>(digit))) std::abort();
    return "x'" + std::string(64, digit) + "'";
}

// The statement that opens a file under `key` (a passphrase or a raw key) in the sqlcipher shell.
inline std::string shell_key_statement(const std::string& key) { return "PRAGMA key = \"" + key + "\";"; }

}  // namespace qir::test
