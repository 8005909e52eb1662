// The canonical form e-mails are matched by: one account per mailbox, whatever the letter case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace store {

// `email` (already trimmed) with Unicode full case folding applied to it whole, so that
// "Anna.X@Example.COM" and "anna.x@example.com" are one address. Bytes that are not
// well-formed UTF-8 are kept as they are.
std::string canonicalEmail(std::string_view email);

// What the migration to canonical e-mails records for one stored account.
struct CanonicalRow {
  std::string email;      // as registered
  std::string canonical;  // canonicalEmail(email)
  // True when another stored account has the same canonical form: both are kept, and
  // each is reached by its exact spelling.
  bool caseVariant = false;
};

// The canonical form of each of `emails`, in the same order, with case variants marked.
std::vector<CanonicalRow> canonicalRows(const std::vector<std::string>& emails);

}  // namespace store
