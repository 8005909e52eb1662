// The texts customers read that the handlers put on pages (beyond the templates' own), in one
// place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pages::texts {

// True when `text` quotes `n` in decimal as a number of its own (not inside a longer run of
// digits). The texts stay literals, as the catalogs need; a static_assert beside each one that
// quotes a limit ties it to the constant that enforces the limit.
constexpr bool quotesNumber(std::string_view text, std::size_t n) {
  char digits[20] = {};
  std::size_t length = 0;
  for (std::size_t rest = n; length == 0 || rest != 0; rest /= 10) {
    ++length;
  }
  for (std::size_t i = length, rest = n; i > 0; --i, rest /= 10) {
    digits[i - 1] = static_cast<char>('0' + rest % 10);
  }
  const std::string_view number(digits, length);
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (auto at = text.find(number); at != std::string_view::npos; at = text.find(number, at + 1)) {
    const bool digitBefore = at > 0 && isDigit(text[at - 1]);
    const bool digitAfter = at + length < text.size() && isDigit(text[at + length]);
    if (!digitBefore && !digitAfter) {
      return true;
    }
  }
  return false;
}

// Before a failure's own text when the service refused or could not be reached.
inline constexpr std::string_view kApiError = "API error: ";
// What a chosen-language page says first when the service refused or could not be reached.
inline constexpr std::string_view kPurchaseFailed =
    "Nothing was bought. The configuration service could not be reached; please try again in a "
    "minute.";
inline constexpr std::string_view kPlanTooLong =
    "This plan name is too long: at most 64 bytes. Nothing was bought.";
// The purchase could not be recorded before asking the service, so it was not asked.
inline constexpr std::string_view kNothingBought =
    "Nothing was bought: the shop cannot record purchases right now. Please try again in a "
    "minute.";
// Bought, but neither the database nor the journal took it (yet).
inline constexpr std::string_view kBoughtNotRecorded =
    "Your configuration was bought but could not be saved. Download it now: it will be gone "
    "when the storefront restarts.";
// A purchase recorded as begun whose outcome has not reached this page yet; {reference}
// stands for its reference.
inline constexpr std::string_view kBeingSaved =
    "Being saved: this purchase (reference {reference}) is still being recorded. Reload the "
    "page in a moment.";
// A purchase whose outcome never arrived.
inline constexpr std::string_view kOutcomeUnknown =
    "We could not confirm whether this purchase went through. Please contact support and quote "
    "the reference {reference}.";
// Sign-in with the right password to an account the operator disabled.
inline constexpr std::string_view kAccountDisabled =
    "This account has been disabled. Please contact support.";
inline constexpr std::string_view kSignOutNotSaved =
    "sign-out could not be saved; please sign out again";

// `text` with {reference} replaced by `reference`.
inline std::string withReference(std::string_view text, std::string_view reference) {
  constexpr std::string_view kMark = "{reference}";
  std::string out(text);
  if (auto at = out.find(kMark); at != std::string::npos) {
    out.replace(at, kMark.size(), reference);
  }
  return out;
}

}  // namespace pages::texts
