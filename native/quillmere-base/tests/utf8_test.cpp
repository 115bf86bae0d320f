#include <gtest/gtest.h>

#include "quillmere_base/utf8.hpp"

namespace quillmere_base::utf8 {
namespace {

TEST(Utf8, DecodesValidTextAndMarksEachBadByte) {
  EXPECT_EQ(to_u32("a\xC3\xA9\xEC\x95\x88\xF0\x9F\x98\x80"), U"aé안😀");
  EXPECT_EQ(from_u32(U"aé안😀"), "a\xC3\xA9\xEC\x95\x88\xF0\x9F\x98\x80");
  EXPECT_TRUE(valid("a\xC3\xA9\xEC\x95\x88\xF0\x9F\x98\x80"));
  struct Case {
    std::string_view bytes;
    std::u32string text;
  };
  const Case cases[] = {
      {"\xC0\xAF", U"\uFFFD\uFFFD"},          // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xEC\x95", U"\uFFFD\uFFFD"},           // cut short
      {"\x80x", U"\uFFFDx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_u32(c.bytes), c.text);
    EXPECT_FALSE(valid(c.bytes));
  }
}

}  // namespace
}  // namespace quillmere_base::utf8
