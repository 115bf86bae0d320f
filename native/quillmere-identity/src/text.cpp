/*
 * Text helpers for the identity code: UTF-8 aware trimming and lowercasing, Base64 in the standard
 * or URL-safe alphabet with optional padding, SHA-256, form URL encoding, and removing the input
 * echo from JSON parser messages. The UTF-8 functions walk code points with
 * quillmere_base::utf8::decode and treat a decoded length of zero as a byte that cannot be
 * decoded.
 */
#include "text.hpp"

#include <locale.h>
#include <openssl/sha.h>
#include <wctype.h>


#include <quillmere_base/utf8.hpp>

namespace quillmere_identity::text {
namespace {

std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t pos) {
  return quillmere_base::utf8::decode(s, pos);
}

void append_utf8(std::string& out, char32_t cp) { quillmere_base::utf8::append(out, cp); }

// The Unicode White_Space set: tab through carriage return, space, NEL, no-break space, the space
// separators, and the line and paragraph separators.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The last code point ending at `end` (exclusive): its value and start.
std::pair<char32_t, std::size_t> decode_utf8_back(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes (10xxxxxx) to reach a lead byte; end must be
  // above 0.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [cp, len] = decode_utf8(s, start);
  // If the decoded length does not reach end, the bytes are malformed, so only the last byte is
  // reported, as code point 0, which is not white space.
  if (len != end - start) return {0, end - 1};
  return {cp, start};
}

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character back to 0 to 63 in the chosen alphabet, or to -1 for any other character, '='
// included.
int base64_value(char c, Base64 alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_utf8(text, begin);
    // A byte that does not decode stops the leading scan, so trimming never moves past malformed
    // input.
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    auto [cp, start] = decode_utf8_back(text, end);
    // start < begin stops the back scan from reaching bytes the leading scan already passed.
    if (!is_white_space(cp) || start < begin) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  // Made once per process; if the C.UTF-8 locale is missing, newlocale gives 0 and non-ASCII code
  // points pass through unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = decode_utf8(text, pos);
    if (len == 0) {
      // Bytes that do not decode are copied as they are.
      out.push_back(text[pos++]);
      continue;
    }
    if (cp < 0x80) {
      // ASCII is lowered directly, whatever the locale.
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else {
      append_utf8(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp);
    }
    pos += len;
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 alphabet, bool pad) {
  const char* table = alphabet == Base64::Standard ? kStandard : kUrlSafe;
  std::string out;
  // Room for the padded length; unpadded output is never longer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, which are split into four 6-bit indexes from the top.
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(table[(v >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One remaining byte gives 2 symbols and two give 3: bytes 0x4D 0x61 encode to "TWE", plus "="
    // when padded.
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(table[(v >> 18) & 0x3F]);
    out.push_back(table[(v >> 12) & 0x3F]);
    if (rest == 2) out.push_back(table[(v >> 6) & 0x3F]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text, Base64 alphabet, bool padded) {
  std::size_t padding = 0;
  if (padded) {
    // Padded text must have a length that is a multiple of 4; up to two trailing '=' are counted
    // and dropped.
    if (text.size() % 4 != 0) return std::unexpected("invalid Base64 length " + std::to_string(text.size()));
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  } else if (text.size() % 4 == 1) {
    // Without padding, a remainder of 1 cannot occur, because one symbol carries only 6 bits, less
    // than a byte.
    return std::unexpected("invalid Base64 length " + std::to_string(text.size()));
  }
  const std::string_view digits = text.substr(0, text.size() - padding);
  Bytes out;
  out.reserve(digits.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const int value = base64_value(digits[i], alphabet);
    if (value < 0) return std::unexpected("invalid Base64 symbol at offset " + std::to_string(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // Each 8 bits collected give one byte, and the leftover bits stay in acc.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, so "TWF" is refused while "TWE" gives 0x4D 0x61.
  if (acc != 0) return std::unexpected("invalid Base64: non-zero trailing bits");
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

// Letters, digits and *-._ pass unchanged, a space becomes '+', and every other byte becomes %XX
// in uppercase hex: "a b/c" becomes "a+b%2Fc".
std::string form_urlencode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::string json_error_text(std::string_view what) {
  std::string out(what);
  // Everything from "; last read: " onward is dropped, because nlohmann puts the input it stopped
  // at in that part.
  if (auto pos = out.find("; last read: "); pos != std::string::npos) out.erase(pos);
  return out;
}

}  // namespace quillmere_identity::text
