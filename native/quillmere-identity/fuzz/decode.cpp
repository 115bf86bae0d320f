// Everything the identity library reads from the coordinator or a callback:
// token answers, pairing tickets, JWT payloads, presence frames, callback URLs, stored keys and
// ids. None may crash or leak; what decodes must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere_identity/auth.hpp"
#include "quillmere_identity/mac_sign_in.hpp"
#include "text.hpp"

using namespace quillmere_identity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)auth::decode_token_response(input);
  (void)auth::decode_pair_ticket(input);
  (void)auth::jwt_exp_passed(input, 1'700'000'000);
  (void)session_request::is_presence_ack(input);
  (void)mac_sign_in::callback_param(input, "code");
  (void)crypto::DeviceKeypair::from_stored(input);
  (void)text::to_lower(input);
  (void)text::trim(input);

  if (auto id = Uuid::parse(input); id && Uuid::parse(id->to_string()) != *id) std::abort();
  for (auto alphabet : {text::Base64::Standard, text::Base64::UrlSafe}) {
    for (bool padded : {true, false}) {
      auto bytes = text::base64_decode(input, alphabet, padded);
      if (bytes && text::base64_encode(*bytes, alphabet, padded) != input) std::abort();  // strict: one spelling per value
    }
  }
  return 0;
}
