// Password hashing with Argon2id (libsodium), bounded so a burst cannot exhaust memory.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace store {

// The self-describing Argon2id hash string of `password`.
std::expected<std::string, std::string> hashPassword(std::string_view password);

// Whether `password` matches the stored hash string; fails when it cannot be checked (the
// stored string is not a hash of ours, or memory for the check ran out), which is not a
// wrong password.
std::expected<bool, std::string> verifyPassword(std::string_view password, const std::string& hash);

// Verifies `password` against a fixed hash of a random password, made once per process with
// the same parameters: a sign-in for an e-mail with no account costs what any other does.
void verifyAgainstDummy(std::string_view password);

}  // namespace store
