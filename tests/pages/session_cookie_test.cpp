// The session cookie's Set-Cookie forms.
#include <gtest/gtest.h>

#include <string>

#include "pages/shop.h"

namespace {

TEST(SessionCookie, SignInAndSignOutForms) {
  EXPECT_EQ(
      pages::signInCookie(std::string(64, 'a')),
      "session_token=" + std::string(64, 'a') + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  EXPECT_EQ(pages::kSignOutCookie, "session_token=; Path=/; Max-Age=0; HttpOnly");
}

}  // namespace
