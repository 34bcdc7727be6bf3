// util::Error: identity, and errors of a kind that carry their own words.
#include <gtest/gtest.h>

#include "util/error.h"

namespace {

// The two kinds have equal words, which shows that Is and == follow identity rather than message
// text, and that Of makes an error with its own words that still belongs to its kind.
TEST(Error, AnErrorOfAKindHasItsOwnWordsAndIdentityAndBelongsToTheKind) {
  const util::Error kind = util::Error::New("kind");
  const util::Error other = util::Error::New("kind");  // the same words, another identity
  const util::Error one = util::Error::Of(kind, "group \"a\": why");
  const util::Error copy = one;

  EXPECT_EQ(one.Message(), "group \"a\": why");
  EXPECT_TRUE(one.Is(kind));
  EXPECT_TRUE(copy.Is(kind));
  EXPECT_TRUE(kind.Is(kind));
  EXPECT_EQ(copy, one);
  EXPECT_NE(one, kind) << "== stays identity";
  // Two errors made by Of from the same kind and words still compare unequal, because each call
  // yields a new identity.
  EXPECT_NE(one, util::Error::Of(kind, "group \"a\": why"));

  EXPECT_FALSE(one.Is(other));
  EXPECT_FALSE(other.Is(kind));
  EXPECT_FALSE(kind.Is(one)) << "a kind is not of its errors' kind";
  // A default Error stands for no error: it is of no kind, no error is of its kind, and that holds
  // even against another default Error.
  EXPECT_FALSE(util::Error{}.Is(kind));
  EXPECT_FALSE(one.Is(util::Error{})) << "no error is no kind";
  EXPECT_FALSE(util::Error{}.Is(util::Error{}));
}

}  // namespace
