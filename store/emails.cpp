// Case folding with ICU over the well-formed parts of an e-mail.
#include "store/emails.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <unordered_map>

namespace store {

namespace {

// Folds case with ICU in runs of well-formed UTF-8 and copies ill-formed bytes through, so one bad
// byte does not keep the rest from being folded. canonicalEmail walks the address and hands each
// run to appendFolded, which adds to the same output. canonicalRows builds on it to mark accounts
// whose e-mails fold to one form.
void appendFolded(std::string& out, std::string_view utf8) {
  if (utf8.empty()) {
    return;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.foldCase(U_FOLD_CASE_DEFAULT);
  text.toUTF8String(out);
}

}  // namespace

std::string canonicalEmail(std::string_view email) {
  std::string out;
  out.reserve(email.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(email.data());
  const auto length = static_cast<std::int32_t>(email.size());
  std::int32_t runStart = 0;
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT has already moved i past the bad bytes, so they span at to i and the next run starts
    // behind them.
    if (c < 0) {
      // Folded up to here; the ill-formed bytes themselves stay.
      appendFolded(out, email.substr(static_cast<std::size_t>(runStart),
                                     static_cast<std::size_t>(at - runStart)));
      out.append(email.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
      runStart = i;
    }
  }
  appendFolded(out, email.substr(static_cast<std::size_t>(runStart)));
  return out;
}

std::vector<CanonicalRow> canonicalRows(const std::vector<std::string>& emails) {
  std::vector<CanonicalRow> rows;
  rows.reserve(emails.size());
  std::unordered_map<std::string, std::size_t> seen;  // canonical -> index of its first row
  for (const auto& email : emails) {
    CanonicalRow row{email, canonicalEmail(email), false};
    auto [it, fresh] = seen.try_emplace(row.canonical, rows.size());
    if (!fresh) {
      row.caseVariant = true;
      rows[it->second].caseVariant = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace store
