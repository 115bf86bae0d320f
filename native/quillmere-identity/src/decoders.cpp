// What the identity library reads from the coordinator or a sign-in callback,
// apart from the connections that fetch it: token answers, pairing tickets, JWT
// expiry, presence acknowledgements and callback parameters. The decode fuzzer
// compiles this file without the client.
#include <limits>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "json_decode.hpp"
#include "quillmere_base/hex.hpp"
#include "quillmere_identity/auth.hpp"
#include "quillmere_identity/mac_sign_in.hpp"
#include "quillmere_identity/session_request.hpp"

namespace quillmere_identity::auth {
using json_decode::Json;

// Each member is checked in turn and the first failure's message is returned, so a body missing
// both tokens reports only access_token. access_token, refresh_token and expires_in are required;
// email goes through the optional-member reader, and a failure there also ends the decode.
std::expected<TokenResponse, std::string> decode_token_response(std::string_view body) {
  auto json = json_decode::parse(body);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(std::string("expected a JSON object"));
  TokenResponse tokens;
  auto access = json_decode::string_member(*json, "access_token");
  if (!access) return std::unexpected(access.error());
  auto refresh = json_decode::string_member(*json, "refresh_token");
  if (!refresh) return std::unexpected(refresh.error());
  auto expires = json_decode::u64_member(*json, "expires_in");
  if (!expires) return std::unexpected(expires.error());
  auto email = json_decode::optional_string_member(*json, "email");
  if (!email) return std::unexpected(email.error());
  return TokenResponse{std::move(*access), std::move(*refresh), *expires, std::move(*email)};
}

std::expected<PairTicket, std::string> decode_pair_ticket(std::string_view body) {
  auto json = json_decode::parse(body);
  if (!json) return std::unexpected(json.error());
  // Accepts a compact three-element array as well as an object. In the array form the third
  // element must be a non-negative integer, so 300 passes while 300.0 or -1 are refused, with one
  // message for every shape error.
  if (json->is_array()) {
    const Json& values = *json;
    if (values.size() != 3 || !values[0].is_string() || !values[1].is_string() || !values[2].is_number_unsigned()) {
      return std::unexpected(std::string("expected [pair_id, code, expires_in]"));
    }
    return PairTicket{values[0].get<std::string>(), values[1].get<std::string>(), values[2].get<std::uint64_t>()};
  }
  if (!json->is_object()) return std::unexpected(std::string("expected a JSON object"));
  auto pair_id = json_decode::string_member(*json, "pair_id");
  if (!pair_id) return std::unexpected(pair_id.error());
  auto code = json_decode::string_member(*json, "code");
  if (!code) return std::unexpected(code.error());
  auto expires = json_decode::u64_member(*json, "expires_in");
  if (!expires) return std::unexpected(expires.error());
  return PairTicket{std::move(*pair_id), std::move(*code), *expires};
}

// Any payload that cannot be read as an object with an integer exp counts as passed, so the answer
// errs towards expired. The result is true from 60 seconds before exp onwards: with now 1000, exp
// 1060 gives true and exp 1061 gives false.
bool jwt_exp_passed(std::string_view payload, std::int64_t now_unix) {
  const Json claims = Json::parse(payload.begin(), payload.end(), nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return true;
  auto it = claims.find("exp");
  if (it == claims.end()) return true;
  std::int64_t exp = 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    // An unsigned exp above the int64 range cannot be compared and is treated as passed.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return true;
    exp = static_cast<std::int64_t>(value);
  } else if (it->is_number_integer()) {
    exp = it->get<std::int64_t>();
  } else {
    return true;  // fractions and exponents included
  }
  // exp - 60 without overflow for the most negative exp.
  return now_unix >= exp || exp - now_unix <= 60;
}

}  // namespace quillmere_identity::auth

namespace quillmere_identity::session_request {

// Only an object whose type member is the string ack counts. Malformed JSON, another type value or
// a non-string type all give false, and no exception is thrown because the parser is told not to
// throw.
bool is_presence_ack(std::string_view text) {
  const auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return false;
  auto type = json.find("type");
  return type != json.end() && type->is_string() && type->get_ref<const std::string&>() == "ack";
}

}  // namespace quillmere_identity::session_request

namespace quillmere_identity::mac_sign_in {
namespace {

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a byte; a
// malformed escape stays as written.
std::string form_decode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < encoded.size() && quillmere_base::hex::digit_value(encoded[i + 1]) >= 0 &&
               quillmere_base::hex::digit_value(encoded[i + 2]) >= 0) {
      // The two hex digits combine high then low, so %2F yields '/' and %41 yields 'A', and i then
      // skips both digits. A '%' with fewer than two characters after it, as at the end of "a%4",
      // is copied as is.
      out.push_back(static_cast<char>(quillmere_base::hex::digit_value(encoded[i + 1]) * 16 + quillmere_base::hex::digit_value(encoded[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Names are form-decoded before comparison, so c%6Fde matches code, and the first pair whose name
// matches wins. A matching name with no '=' yields an empty string, an absent name yields an empty
// optional, and only a URL that does not parse yields an error.
std::expected<std::optional<std::string>, std::string> callback_param(std::string_view url, std::string_view name) {
  // A URI reference with a scheme: a fragment is allowed (and not searched).
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(parsed.error().message());
  const std::string_view query = parsed->has_query() ? std::string_view(parsed->encoded_query()) : std::string_view();
  for (std::size_t pos = 0; pos < query.size();) {
    std::size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(pos, end - pos);
    const std::size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name) {
      return std::optional<std::string>{eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1))};
    }
    // Stepping past the '&' also ends the loop after a final pair or a trailing '&', since pos
    // then reaches or passes the query size.
    pos = end + 1;
  }
  return std::optional<std::string>{};
}

}  // namespace quillmere_identity::mac_sign_in
