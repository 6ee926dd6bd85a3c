#pragma once
// Three uncompressed P-256 public keys of phones and their fingerprints, computed outside the
// program (SHA-256 of the 65 key bytes, first ten bytes in upper-case hex groups of four).

namespace qir::test::phone_keys {

inline constexpr const char* KEY_A = "BAQE8oLke8Ja4wSGc6sxPO2UTE6IfdWyJNSWlgu9pEQIvWmSBgnW0HGi89AZwuJdhclPr5aSccTGe+jVCfKvJ7E=";
inline constexpr const char* KEY_B = "BIsvXh2IsznkVKVo02R+wLHT47qt6rAA4rqS7+w72xEb3K+1lHgF+4juyLynJ6D3rQTYj64An2hKXJOfpeZHEmg=";
inline constexpr const char* KEY_C = "BMfqyHdwNxagbpc9r5lVta/z2naZVB7DlOeFWEWbjNb94m9EkmM5smNndtg85NjNLWkf6B3YIXgi1cqCquBLZaY=";
inline constexpr const char* FP_A = "C24E-FC45-034A-5E9F-1F08";
inline constexpr const char* FP_B = "8ED0-5746-38DC-1F3B-6EDC";
inline constexpr const char* FP_C = "433A-C782-A814-E0D8-3E1E";

}  // namespace qir::test::phone_keys
