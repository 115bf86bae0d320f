#pragma once
// A call that may block (X11, XTest, the clipboard, the cursor image and its
// PNG, PulseAudio, files, D-Bus) made on an executor meant for blocking work,
// with its result brought back to the coroutine that awaits it.
//
// Threads: `fn` runs on `blocking`; the awaiting coroutine resumes on its own
// executor (its strand), never on the blocking thread, so a strand that hands
// its blocking calls over keeps serving its other work meanwhile. Nothing of
// the awaiting coroutine's cancellation state is handed to the other thread
// (Boost 1.81's cancellation slots are not thread-safe): the call itself cannot
// be cancelled, and a cancellation of the awaiting coroutine takes effect at
// its next wait once the call has returned. An exception from `fn` is rethrown
// in the awaiting coroutine.
//
// Name a callable that captures anything with a destructor in a statement
// before the co_await: GCC 12 destroys such a closure twice when it is a
// temporary of the co_await full-expression.
//
// While the call runs, the awaiting coroutine's executor counts it as
// outstanding work. An owner that destroys both executors stops the awaiting
// one first, lets the blocking one finish its work, and only then destroys the
// awaiting one (MediaRuntime does so).
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere_network {

template <class Executor, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_blocking(Executor blocking, F fn) {
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  using Outcome = std::optional<Value>;
  // Named before the co_await: GCC 12 destroys a closure temporary inside a
  // co_await full-expression twice.
  auto initiation = [blocking](auto handler, F call) {
    auto resume = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    std::optional<F> held(std::move(call));
    asio::post(blocking, [handler = std::move(handler), held = std::move(held), resume = std::move(resume)]() mutable {
      std::exception_ptr error;
      Outcome outcome;
      try {
        if constexpr (std::is_void_v<Result>) {
          (*held)();
          outcome.emplace();
        } else {
          outcome.emplace((*held)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      held.reset();  // what the call held is released here, on the blocking thread
      auto on = resume;
      asio::post(on, [handler = std::move(handler), error, outcome = std::move(outcome),
                      resume = std::move(resume)]() mutable { handler(error, std::move(outcome)); });
    });
  };
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Outcome)>(
      initiation, asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome);
}

}  // namespace quillmere_network
