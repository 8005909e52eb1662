// Argon2id hashing at no less than OWASP's minimum (19 MiB, 2 passes), at most
// one hash per core at a time; the others wait their turn.
#include "store/passwords.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <semaphore>
#include <thread>

namespace store {

namespace {

struct Params {
  unsigned long long ops;
  std::size_t mem;
};

Params params() {
  // STOREFRONT_CHEAP_HASH is for memory benchmarks only: it lets a bench register
  // 100,000 users quickly. It is never set by make run or the tests of behaviour.
  static const Params p = [] {
    const char* cheap = std::getenv("STOREFRONT_CHEAP_HASH");
    if (cheap != nullptr && std::string_view(cheap) == "1") {
      return Params{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
    }
    return Params{2, 19u << 20};
  }();
  return p;
}

std::counting_semaphore<>& hashSlots() {
  static std::counting_semaphore<> slots(
      static_cast<std::ptrdiff_t>(std::max(1u, std::thread::hardware_concurrency())));
  return slots;
}

// Holds one hashing slot for its lifetime.
class SlotGuard {
 public:
  SlotGuard() { hashSlots().acquire(); }
  ~SlotGuard() { hashSlots().release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

bool initSodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::expected<std::string, std::string> hashPassword(std::string_view password) {
  if (!initSodium()) {
    return std::unexpected("sodium_init failed");
  }
  char out[crypto_pwhash_STRBYTES];
  SlotGuard slot;
  if (crypto_pwhash_str(out, password.data(), password.size(), params().ops, params().mem) != 0) {
    return std::unexpected("password hashing failed");
  }
  return std::string(out);
}

std::expected<bool, std::string> verifyPassword(std::string_view password,
                                                const std::string& hash) {
  if (!initSodium()) {
    return std::unexpected("sodium_init failed");
  }
  // libsodium answers -1 alike for a wrong password and for a check it could not make;
  // a string it cannot read as a hash of its own is told apart first.
  if (crypto_pwhash_str_needs_rehash(hash.c_str(), params().ops, params().mem) == -1) {
    return std::unexpected("the stored password hash is not readable");
  }
  SlotGuard slot;
  errno = 0;
  if (crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0) {
    return true;
  }
  if (errno == ENOMEM) {
    return std::unexpected("no memory for the password check");
  }
  return false;
}

void verifyAgainstDummy(std::string_view password) {
  static const std::string dummy = [] {
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    auto made =
        hashPassword(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    return made ? *made : std::string();
  }();
  if (!dummy.empty()) {
    (void)verifyPassword(password, dummy);
  }
}

}  // namespace store
