// Common storefront steps for end-to-end tests.
#pragma once

#include <filesystem>
#include <string>

namespace support {

// Registers and signs in; the session token (fails the test when either step fails).
std::string signUpAndIn(int port, const std::string& email,
                        const std::string& password = "pw-long-enough");

// A working directory holding a copy of the project's templates and static files.
std::filesystem::path copyOfProjectTree();

}  // namespace support
