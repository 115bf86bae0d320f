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

TEST(Utf8Trim, TakesUnicodeWhiteSpaceOffBothEndsAndNothingElse) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {" \t owner@example.com\r\n", "owner@example.com"},
      {"owner@example.com\u00A0", "owner@example.com"},  // no-break space
      {"\u3000owner@example.com", "owner@example.com"},  // ideographic space
      {"\u2028\u2003Mina\u202F\u205F\u0085", "Mina"},    // separators, em and narrow spaces, NEL
      {"\u1680\u200A \u2029", ""},                       // white space only
      {"Mina\u00A0\u00A0Kim", "Mina\u00A0\u00A0Kim"},    // inside: kept
      {"\u200BMina\uFEFF", "\u200BMina\uFEFF"},          // zero-width space and BOM are no white space
      {"  안녕  ", "안녕"},
      {"\xA0x ", "\xA0x"},   // a stray byte is text, not a space
      {"x \xC2", "x \xC2"},  // as is a sequence cut short at the end
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << "[" << c.text << "]";
}

}  // namespace
}  // namespace quillmere_base::utf8
