#pragma once
// Awaiting a coroutine run on another executor (a strand of its own) while
// passing on a cancellation of the caller.
//
// co_spawn's own passing (Boost 1.81) dispatches to the other executor a
// pointer into the caller's cancellation slot, which the caller frees as soon
// as it resumes: a cancellation that comes just before the body ends then
// reads freed memory once the other executor runs it. Here the signal the body
// listens on is kept alive by every cancellation on its way to it.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere_coordlink {

template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor executor, boost::asio::awaitable<T> body) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  const auto caller = co_await asio::this_coro::cancellation_state;
  if (auto slot = caller.slot(); slot.is_connected()) {
    slot.assign([signal, executor](asio::cancellation_type type) {
      asio::dispatch(executor, [signal, type] { signal->emit(type); });
    });
  }
  auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(executor, std::move(body), token);
}

}  // namespace quillmere_coordlink
