// The Store's operations on one account: its sessions, a new password, deletion and
// password-reset tokens. Like the others, each writes the backend first and the tables after.
#include <algorithm>
#include <chrono>

#include "store/emails.h"
#include "store/store.h"

namespace store {

// Changes one account's state in the backend, when there is one, and in the in-memory tables under
// the writer lock. A backend write that fails is logged and returned before the tables are
// touched, so they never run ahead of what was saved. The Locked helpers take no lock: their
// caller must already hold mu for writing. Reset tokens are added and looked up in the resets
// table only when there is no backend. disabledChanged, passwordChanged and userDeleted change the
// tables alone.
void Store::eraseSessionsLocked(std::string_view email, std::string_view keepKey) {
  std::erase_if(sessions, [&](const auto& entry) {
    return entry.second.user->Email == email && entry.first != keepKey;
  });
}

// Removes what the tables hold for one address. An unknown address changes nothing, so a second
// call for the same account does no harm.
void Store::eraseUserLocked(const std::string& email) {
  auto it = users.find(email);
  if (it == users.end()) {
    return;
  }
  // Sessions point at the user's record: they go first.
  eraseSessionsLocked(email, {});
  std::erase_if(resets, [&](const auto& entry) { return entry.second.row.email == email; });
  purchases.erase(email);
  // One canonical address can stand for several exact ones, so only this address is struck out,
  // and the entry goes once its list is empty.
  auto same = byCanonical.find(canonicalEmail(email));
  if (same != byCanonical.end()) {
    std::erase(same->second, email);
    if (same->second.empty()) {
      byCanonical.erase(same);
    }
  }
  users.erase(it);
}

std::vector<SessionInfo> Store::sessionsOf(std::string_view email, std::string_view currentToken) {
  // The token becomes its table key once, before the lock; the caller's own session is then found
  // by comparing keys.
  const std::string currentKey = sessionKey(currentToken, durable());
  const std::int64_t now = nowSeconds();
  std::vector<SessionInfo> out;
  {
    ReaderLock lock(mu);
    for (const auto& [key, session] : sessions) {
      // An expired session can still be in the table, so it is filtered out here.
      if (session.user->Email == email && !expired(session, now)) {
        out.push_back(SessionInfo{session.createdAt, key == currentKey});
      }
    }
  }
  std::sort(out.begin(), out.end(),
            [](const SessionInfo& a, const SessionInfo& b) { return a.createdAt < b.createdAt; });
  return out;
}

std::expected<void, std::string> Store::endOtherSessions(std::string_view email,
                                                         std::string_view keepToken) {
  // Backend and table get the same key, so both spare the same session.
  const std::string keepKey = sessionKey(keepToken, durable());
  if (backend_) {
    if (auto saved = backend_->deleteSessionsOf(email, keepKey); !saved) {
      logFailure("could not save a sign-out: ", saved.error());
      return std::unexpected(saved.error().text);
    }
  }
  WriterLock lock(mu);
  eraseSessionsLocked(email, keepKey);
  return {};
}

std::expected<void, std::string> Store::changePassword(std::string_view email, std::string hash,
                                                       std::string_view keepToken) {
  const std::string keepKey = sessionKey(keepToken, durable());
  if (backend_) {
    if (auto saved = backend_->changePassword(email, hash, keepKey); !saved) {
      logFailure("could not save a password change: ", saved.error());
      return std::unexpected(saved.error().text);
    }
  }
  // One hold covers the hash and the sessions, so no reader sees the new password beside sessions
  // that it ends.
  WriterLock lock(mu);
  if (auto it = users.find(email); it != users.end()) {
    it->second.PasswordHash = std::move(hash);
  }
  eraseSessionsLocked(email, keepKey);
  return {};
}

std::expected<void, std::string> Store::deleteAccount(std::string_view email) {
  if (backend_) {
    if (auto saved = backend_->deleteUser(email); !saved) {
      logFailure("could not save an account deletion: ", saved.error());
      return std::unexpected(saved.error().text);
    }
  }
  WriterLock lock(mu);
  eraseUserLocked(std::string(email));
  return {};
}

std::expected<Insert, std::string> Store::addResetToken(ResetRow row) {
  const std::int64_t now = nowSeconds();
  // The caller's createdAt is overwritten, so the hourly count and the expiry run on the Store's
  // own clock.
  row.createdAt = now;
  if (backend_) {
    auto saved = backend_->insertReset(row, kResetTokensPerHour, now - 3600);
    if (!saved) {
      logFailure("could not save a password-reset token: ", saved.error());
      return std::unexpected(saved.error().text);
    }
    return *saved;
  }
  WriterLock lock(mu);
  int lastHour = 0;
  // One pass both purges and counts. With now at 10000, a row from 6400 is dropped and one from
  // 6401 still counts; used tokens count too.
  std::erase_if(resets, [&](const auto& entry) {
    const ResetRow& r = entry.second.row;
    if (now - r.createdAt >= 3600) {
      return true;  // neither usable nor counted any more
    }
    lastHour += r.email == row.email ? 1 : 0;
    return false;
  });
  // Without a backend, kExists stands for a reached limit or an unknown account, not for a
  // duplicate selector.
  if (lastHour >= kResetTokensPerHour || !users.contains(row.email)) {
    return Insert::kExists;
  }
  // Copied out first, because the row itself is moved in the next call.
  std::string key = row.selector;
  resets.insert_or_assign(std::move(key), Reset{std::move(row), false});
  return Insert::kCreated;
}

std::expected<std::optional<ResetRow>, std::string> Store::findResetToken(
    std::string_view selector) {
  const std::int64_t since = nowSeconds() - kResetTokenSeconds;
  if (backend_) {
    auto found = backend_->findReset(selector, since);
    if (!found) {
      return std::unexpected(found.error().text);
    }
    return *found;
  }
  ReaderLock lock(mu);
  auto it = resets.find(selector);
  // Unknown, used and expired tokens all give the same empty answer. A token exactly
  // kResetTokenSeconds old still passes.
  if (it == resets.end() || it->second.used || it->second.row.createdAt < since) {
    return std::nullopt;
  }
  return it->second.row;
}

// False means the token was refused, an error that the backend failed. With a backend its answer
// decides; without one the resets table does.
std::expected<bool, std::string> Store::resetPassword(const ResetRow& token, std::string hash) {
  if (backend_) {
    auto saved = backend_->resetPassword(token.selector, token.email, hash);
    if (!saved) {
      logFailure("could not save a password reset: ", saved.error());
      return std::unexpected(saved.error().text);
    }
    if (!*saved) {
      return false;
    }
  }
  WriterLock lock(mu);
  if (!backend_) {
    // Spent under the same hold that sets the password: two uses cannot both pass.
    auto it = resets.find(token.selector);
    if (it == resets.end() || it->second.used) {
      return false;
    }
    // Every token of the address is spent, not just this one, so an earlier one cannot set the
    // password again. The rows stay, to count towards the hourly limit.
    for (auto& [selector, reset] : resets) {
      if (reset.row.email == token.email) {
        reset.used = true;
      }
    }
  }
  if (auto it = users.find(token.email); it != users.end()) {
    it->second.PasswordHash = std::move(hash);
  }
  eraseSessionsLocked(token.email, {});
  return true;
}

std::expected<void, std::string> Store::setDisabled(std::string_view email, bool disabled) {
  {
    // This lock is released before the backend call, so the account is looked up again under the
    // writer lock below.
    ReaderLock lock(mu);
    if (!users.contains(email)) {
      return std::unexpected("no such account");
    }
  }
  if (backend_) {
    if (auto saved = backend_->setDisabled(email, disabled); !saved) {
      logFailure(disabled ? "could not save disabling an account: "
                          : "could not save enabling an account: ",
                 saved.error());
      return std::unexpected(saved.error().text);
    }
  }
  WriterLock lock(mu);
  if (auto it = users.find(email); it != users.end()) {
    it->second.Disabled = disabled;
  }
  if (disabled) {
    eraseSessionsLocked(email, {});
  }
  return {};
}

void Store::disabledChanged(const std::string& email, bool disabled) {
  WriterLock lock(mu);
  if (auto it = users.find(email); it != users.end()) {
    it->second.Disabled = disabled;
  }
}

void Store::passwordChanged(const std::string& email, std::string passwordHash) {
  WriterLock lock(mu);
  if (auto it = users.find(email); it != users.end()) {
    it->second.PasswordHash = std::move(passwordHash);
  }
}

void Store::userDeleted(const std::string& email) {
  WriterLock lock(mu);
  eraseUserLocked(email);
}

}  // namespace store
