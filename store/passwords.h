// Password hashing with Argon2id (libsodium), bounded so a burst cannot exhaust memory.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace store {

// The self-describing Argon2id hash string of `password`.
std::expected<std::string, std::string> hashPassword(std::string_view password);

// True when `password` matches the stored hash string.
bool verifyPassword(std::string_view password, const std::string& hash);

// Verifies `password` against a fixed hash of a random password, made once per process with
// the same parameters: a sign-in for an e-mail with no account costs what any other does.
void verifyAgainstDummy(std::string_view password);

}  // namespace store
