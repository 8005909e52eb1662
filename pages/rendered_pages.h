// Rendered pages kept while what they show stays the same (the user, and for the cabinet
// the purchase records), so that a repeated visit costs a copy instead of a template
// expansion (and, for the cabinet, a hundred QR drawings).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/records.h"

namespace pages {

class RenderedPages {
 public:
  // Keeps pages of at most `budgetBytes` in all; the least recently used go first.
  explicit RenderedPages(std::size_t budgetBytes);
  RenderedPages(const RenderedPages&) = delete;
  RenderedPages& operator=(const RenderedPages&) = delete;

  // A stand-in for the buy form's token while a page is rendered for keeping: random,
  // so it cannot occur in the page by chance, and of a token's length.
  static std::string placeholder();

  // The page kept for `email` if it was rendered from exactly these purchase records,
  // with `token` written wherever its placeholder stood.
  std::optional<std::string> find(std::string_view email,
                                  const std::vector<store::PurchasePtr>& purchases,
                                  std::string_view token) const;

  // Keeps `page`, rendered for `email` from `purchases` with `placeholder` as its token
  // (empty for a page without one).
  void keep(std::string email, std::vector<store::PurchasePtr> purchases, std::string page,
            std::string_view placeholder);

  // Bytes of the pages kept now.
  std::size_t bytes() const;

 private:
  struct Entry {
    // The records themselves, held so that a new record can never reuse an old one's address.
    std::vector<store::PurchasePtr> purchases;
    std::string page;
    std::vector<std::size_t> tokenAt;  // where the placeholder stood
    std::size_t tokenSize = 0;
    mutable std::atomic<std::uint64_t> lastUse{0};
  };

  const std::size_t budget_;
  mutable std::atomic<std::uint64_t> clock_{0};
  mutable std::shared_mutex mu_;  // guards entries_ and bytes_
  // Looked up by string_view without making a string of the key.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<const Entry>, KeyHash, std::equal_to<>> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace pages
