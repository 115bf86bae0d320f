#pragma once
// Asio helpers for the router protocols: every socket operation completes with an
// error code instead of throwing, and waits are raced against a deadline.
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmere_network/port_map.hpp"

namespace quillmere_network::port_map::io {

namespace asio = boost::asio;
using asio::awaitable;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

inline asio::ip::udp::endpoint udp_endpoint(const SocketAddress& a) { return {a.address, a.port}; }
inline asio::ip::tcp::endpoint tcp_endpoint(const SocketAddressV4& a) { return {a.address, a.port}; }

// The operation's result, or none when the deadline came first (the operation is
// then cancelled).
template <class T>
awaitable<std::optional<T>> within(std::chrono::steady_clock::time_point deadline, awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await (std::move(op) || timer.async_wait(use_tuple));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

template <class T>
awaitable<std::optional<T>> within(std::chrono::milliseconds limit, awaitable<T> op) {
  return within(std::chrono::steady_clock::now() + limit, std::move(op));
}

// Runs the tasks side by side; true once all have finished.
inline awaitable<bool> all_of(std::vector<awaitable<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& task : tasks) ops.push_back(asio::co_spawn(ex, std::move(task), asio::deferred));
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_return true;
}

}  // namespace quillmere_network::port_map::io
