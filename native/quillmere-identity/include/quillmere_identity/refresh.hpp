#pragma once
// A refresh whatever the stored access token's expiry: for a caller whose
// token the coordinator refused although it looked valid. Runs under
// REFRESH_LOCK, like every refresh.
#include <boost/asio/awaitable.hpp>

#include "quillmere_identity/auth.hpp"

namespace quillmere_identity::auth {

boost::asio::awaitable<Result<TokenPair>> force_refresh(const AuthSession& session);

}  // namespace quillmere_identity::auth
