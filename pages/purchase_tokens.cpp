// Single-use purchase tokens (nonce + MAC with libsodium) and the per-session "just bought" note.
#include "pages/purchase_tokens.h"

#include <sodium.h>

#include <optional>
#include <string>

#include "common/hex.h"

namespace pages {

namespace {

// Issues purchase tokens that prove themselves by their MAC, and remembers a token only once it is
// claimed. claim() recomputes the MAC from the token's nonce and the e-mail, then records the
// nonce under the mutex; whoever gets kFresh must call finish(), which wakes callers blocked in
// awaitFinished(). JustBought is independent of this: a locked map whose entries are removed as
// they are read.
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kMacBytes = 16;  // the first half of crypto_auth's tag
constexpr std::size_t kTokenChars = 2 * (kNonceBytes + kMacBytes);

void ensureSodium() {
  static const bool ok = sodium_init() >= 0;
  (void)ok;  // randombytes_buf falls back to the kernel's source on its own
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  return common::toLowerHex({bytes, n});
}

// Lower-case hex only, so each token has exactly one spelling.
bool unhex(std::string_view text, unsigned char* out) {
  // Writes text.size() / 2 bytes, so the caller must check the length first; claim() admits
  // exactly 64 digits for its 32-byte buffer.
  for (std::size_t i = 0; i < text.size() / 2; ++i) {
    const int hi = common::lowerHexValue(text[2 * i]);
    const int lo = common::lowerHexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// The MAC over the nonce followed by the e-mail (the nonce's fixed length keeps it unambiguous).
std::array<unsigned char, crypto_auth_BYTES> mac(const PurchaseTokens::Secret& secret,
                                                 const unsigned char* nonce,
                                                 std::string_view email) {
  std::string message(reinterpret_cast<const char*>(nonce), kNonceBytes);
  message.append(email);
  std::array<unsigned char, crypto_auth_BYTES> tag{};
  crypto_auth(tag.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
              secret.data());
  return tag;
}

}  // namespace

static_assert(PurchaseTokens::kSecretBytes == crypto_auth_KEYBYTES);

PurchaseTokens::PurchaseTokens(const Secret& secret) : secret_(secret) { ensureSodium(); }

PurchaseTokens::Secret PurchaseTokens::randomSecret() {
  ensureSodium();
  Secret secret{};
  crypto_auth_keygen(secret.data());
  return secret;
}

std::string PurchaseTokens::issue(std::string_view email) const {
  unsigned char nonce[kNonceBytes];
  randombytes_buf(nonce, sizeof nonce);
  auto tag = mac(secret_, nonce, email);
  return hex(nonce, kNonceBytes) + hex(tag.data(), kMacBytes);
}

PurchaseTokens::Claim PurchaseTokens::claim(std::string_view email, std::string_view token) {
  unsigned char bytes[kNonceBytes + kMacBytes];
  if (token.size() != kTokenChars || !unhex(token, bytes)) {
    return Claim::kForeign;
  }
  auto tag = mac(secret_, bytes, email);
  // Compares in constant time, so the duration does not reveal how many bytes matched.
  if (sodium_memcmp(tag.data(), bytes + kNonceBytes, kMacBytes) != 0) {
    return Claim::kForeign;
  }
  std::string nonce(token.substr(0, 2 * kNonceBytes));
  std::lock_guard lock(mu_);
  // Lookup and insertion are one step under the lock, so of two simultaneous claims just one gets
  // kFresh; an existing entry keeps its state.
  auto [it, inserted] = uses_.try_emplace(std::move(nonce), Use::kInFlight);
  if (inserted) {
    return Claim::kFresh;
  }
  return it->second == Use::kInFlight ? Claim::kInFlight : Claim::kReused;
}

void PurchaseTokens::finish(std::string_view token) {
  {
    std::lock_guard lock(mu_);
    auto it = uses_.find(std::string(token.substr(0, 2 * kNonceBytes)));
    if (it == uses_.end()) {
      return;
    }
    // The entry stays as kDone, since erasing it would let the same token be claimed as fresh
    // again.
    it->second = Use::kDone;
  }
  done_.notify_all();
}

bool PurchaseTokens::awaitFinished(std::string_view token, std::chrono::milliseconds limit) {
  const std::string nonce(token.substr(0, 2 * kNonceBytes));
  std::unique_lock lock(mu_);
  // The condition is tested before waiting and after each wake-up, because finish() wakes the
  // waiters of every token. A nonce never claimed counts as finished, and a time-out returns the
  // condition's value at that moment.
  return done_.wait_for(lock, limit, [&] {
    auto it = uses_.find(nonce);
    return it == uses_.end() || it->second != Use::kInFlight;
  });
}

void JustBought::mark(std::string_view session, store::PurchasePtr purchase) {
  std::lock_guard lock(mu_);
  // A second mark for the same session replaces the first.
  marks_[std::string(session)] = std::move(purchase);
}

store::PurchasePtr JustBought::take(std::string_view session) {
  std::lock_guard lock(mu_);
  auto it = marks_.find(std::string(session));
  if (it == marks_.end()) {
    return nullptr;
  }
  // Moved out before the erase, which destroys the map's element.
  store::PurchasePtr purchase = std::move(it->second);
  marks_.erase(it);
  return purchase;
}

}  // namespace pages
