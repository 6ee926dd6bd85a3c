#include "storage/phone_keys.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qir::phone_keys {
namespace {

// The P-256 base point in its uncompressed form, base64; fingerprint computed independently
// (SHA-256 with Python's hashlib).
constexpr const char* BASE_POINT = "BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU=";
constexpr const char* BASE_POINT_FP = "698B-EA63-DC44-A344-663F";

TEST(PhoneKeys, KeyFingerprintOfAValidKey) {
    EXPECT_EQ(key_fingerprint(BASE_POINT), BASE_POINT_FP);
    // Surrounding Unicode white space is not part of the key.
    EXPECT_EQ(key_fingerprint(std::string(" \t\n") + BASE_POINT + "\xE3\x80\x80"), BASE_POINT_FP);
}

TEST(PhoneKeys, KeyFingerprintRefusesAnythingButACanonicalP256Point) {
    const std::string key = BASE_POINT;
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"padding missing", key.substr(0, key.size() - 1)},
        {"stray bits in the last character", key.substr(0, key.size() - 2) + "V="},
        {"URL-safe alphabet", "BGsX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU="},
        {"white space inside", key.substr(0, 10) + " " + key.substr(10)},
        {"point off the curve", "BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfQ="},
        // 0x02 (compressed) prefix with the same 64 bytes: 65 bytes but not uncompressed.
        {"compressed prefix", "AmsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU="},
        {"64 bytes", "axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpZP40Li/hp/m47n60p8D54WK84zV2sxXs7LtkBoN79R9Q=="},
        {"not base64", "not a key"},
    };
    for (const Case& c : cases) EXPECT_EQ(key_fingerprint(c.text), std::nullopt) << c.name;
}

TEST(PhoneKeys, PlainLabels) {
    struct Case {
        std::string label;
        bool plain;
    };
    const Case cases[] = {
        {"Anna's iPhone", true},
        {"A", true},
        {std::string(40, 'x'), true},
        {std::string(41, 'x'), false},
        {"", false},
        {" Anna", false},
        {"Anna ", false},
        {"Anna\t", false},
        {"iPhone 15", false},       // digit
        {"Jean-Luc", false},        // hyphen
        {"Ren\xC3\xA9", false},     // non-ASCII letter
        {"Anna\xE2\x80\x8B", false},  // zero-width space
    };
    for (const Case& c : cases) EXPECT_EQ(is_plain_label(c.label), c.plain) << '"' << c.label << '"';
}

}  // namespace
}  // namespace qir::phone_keys
