#pragma once
// Dispatching one bridge call: select the function by id and kind, take over
// and check the argument buffer, decode the arguments completely, run the
// body, and turn its outcome into a result message. Generic over the table
// of bodies so that tests can dispatch to bodies of their own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cstdlib>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "quillmere_base/log.hpp"
#include "quillmere_bridge/codec.hpp"
#include "quillmere_host_core/bridge/stream_sink.hpp"

namespace quillmere_host_core::bridge {

// The argument buffer as the UI hands it over: from here on ours to release.
struct ArgumentBuffer {
  std::uint8_t* ptr = nullptr;
  std::int32_t capacity = 0;
  std::int32_t length = 0;
};

namespace detail {

namespace qb = quillmere_bridge;

inline const quillmere_base::log::Logger dispatch_log{"quillmere_host_core::bridge_generated"};

// Owns the buffer until release(); checks that the three values describe it.
class OwnedArguments {
 public:
  explicit OwnedArguments(ArgumentBuffer buffer) : buffer_(buffer) {}
  OwnedArguments(const OwnedArguments&) = delete;
  OwnedArguments& operator=(const OwnedArguments&) = delete;
  ~OwnedArguments() { release(); }

  std::expected<std::span<const std::uint8_t>, std::string> bytes() const {
    if (buffer_.length < 0 || buffer_.capacity < 0) return std::unexpected("argument buffer with a negative size");
    if (buffer_.length > buffer_.capacity) {
      return std::unexpected("argument length " + std::to_string(buffer_.length) + " exceeds the buffer's capacity " +
                             std::to_string(buffer_.capacity));
    }
    if (!buffer_.ptr && buffer_.length > 0) return std::unexpected("argument buffer missing");
    return std::span<const std::uint8_t>(buffer_.ptr, static_cast<std::size_t>(buffer_.length));
  }

  void release() {
    std::free(buffer_.ptr);
    buffer_.ptr = nullptr;
  }

 private:
  ArgumentBuffer buffer_;
};

template <class Arguments, std::size_t... I>
bool decode_each(qb::Reader& in, Arguments& args, std::index_sequence<I...>) {
  return (qb::decode(in, std::get<I>(args)) && ...);
}

// The call's arguments in wire order, or the decoding failure's text.
template <class F>
std::expected<typename F::Arguments, std::string> decode_arguments(OwnedArguments& buffer) {
  auto bytes = buffer.bytes();
  if (!bytes) return std::unexpected(bytes.error());
  typename F::Arguments args{};
  qb::Reader in(*bytes);
  // The reader's text as it stands: some of them are the system's own (an
  // enumeration's "internal error: entered unreachable code: Invalid variant for …").
  if (!decode_each(in, args, std::make_index_sequence<std::tuple_size_v<typename F::Arguments>>{})) {
    return std::unexpected(in.error());
  }
  if (in.remaining() != 0) {
    return std::unexpected("failed to decode the arguments of " + std::string(F::name) + ": " +
                           std::to_string(in.remaining()) + " bytes left over");
  }
  return args;
}

template <class T>
struct IsExpected : std::false_type {};
template <class T>
struct IsExpected<std::expected<T, std::string>> : std::true_type {};

// A body's outcome as a result message: action 0 with the value, or action 1
// with the error text for functions that can fail.
template <class F, class Outcome>
std::vector<std::uint8_t> result_message(Outcome&& outcome) {
  using R = typename F::Result;
  if constexpr (IsExpected<std::remove_cvref_t<Outcome>>::value) {
    static_assert(F::can_fail, "a body that can fail for a function that cannot");
    if (!outcome) return qb::text_message(qb::Action::Error, outcome.error());
    if constexpr (std::is_void_v<typename std::remove_cvref_t<Outcome>::value_type>) {
      return qb::value_message(qb::Unit{});
    } else {
      return qb::value_message<R>(*outcome);
    }
  } else {
    return qb::value_message<R>(outcome);
  }
}

inline std::string panic_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

inline void post_result(std::int64_t port, const std::vector<std::uint8_t>& message) {
  if (!post_to_port(port, message)) dispatch_log.warn("bridge result not delivered to port {}", port);
}

template <class F, class Body, class Args>
boost::asio::awaitable<void> run_async(Body body, Args args, std::int64_t reply_port) {
  std::vector<std::uint8_t> message;
  try {
    auto operation = std::apply(body, std::move(args));
    auto outcome = co_await std::move(operation);
    message = result_message<F>(std::move(outcome));
  } catch (...) {
    message = qb::text_message(qb::Action::Panic, panic_text(std::current_exception()));
  }
  post_result(reply_port, message);
}

}  // namespace detail

template <class Bodies>
struct DispatchTable {
  // Runs a synchronous function on this thread; its result message.
  static std::vector<std::uint8_t> run_sync(Bodies& bodies, std::int32_t id, ArgumentBuffer buffer) {
    detail::OwnedArguments arguments(buffer);
    std::vector<std::uint8_t> message;
    const bool found = select(id, [&]<std::size_t I>() {
      using F = quillmere_bridge::FunctionAt<I>;
      if constexpr (F::kind != quillmere_bridge::Kind::Sync) {
        return false;
      } else {
        message = sync_call<F>(std::get<I>(bodies), arguments);
        return true;
      }
    });
    if (!found) {
      message = quillmere_bridge::text_message(quillmere_bridge::Action::Panic,
                                               "no synchronous bridge function has the id " + std::to_string(id));
    }
    return message;
  }

  // Starts an asynchronous or stream function and returns at once; its result
  // message goes to the reply port.
  static void start_async(Bodies& bodies, boost::asio::any_io_executor runtime, boost::asio::any_io_executor pool,
                          std::int32_t id, std::int64_t reply_port, ArgumentBuffer buffer) {
    detail::OwnedArguments arguments(buffer);
    const bool found = select(id, [&]<std::size_t I>() {
      using F = quillmere_bridge::FunctionAt<I>;
      if constexpr (F::kind == quillmere_bridge::Kind::Sync) {
        return false;
      } else {
        start_call<F>(std::get<I>(bodies), runtime, pool, reply_port, arguments);
        return true;
      }
    });
    if (!found) {
      detail::post_result(reply_port,
                          quillmere_bridge::text_message(quillmere_bridge::Action::Panic,
                                                         "no asynchronous bridge function has the id " +
                                                             std::to_string(id)));
    }
  }

 private:
  template <class Visit>
  static bool select(std::int32_t id, Visit&& visit) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ((id == static_cast<std::int32_t>(I) + 1 && visit.template operator()<I>()) || ...);
    }(std::make_index_sequence<quillmere_bridge::kFunctionCount>{});
  }

  template <class F, class Body>
  static std::vector<std::uint8_t> sync_call(Body& body, detail::OwnedArguments& arguments) {
    namespace qb = quillmere_bridge;
    try {
      auto args = detail::decode_arguments<F>(arguments);
      arguments.release();
      if (!args) return qb::text_message(qb::Action::Panic, args.error());
      if constexpr (std::is_void_v<decltype(std::apply(body, std::move(*args)))>) {
        std::apply(body, std::move(*args));
        return qb::value_message(qb::Unit{});
      } else {
        return detail::result_message<F>(std::apply(body, std::move(*args)));
      }
    } catch (...) {
      return qb::text_message(qb::Action::Panic, detail::panic_text(std::current_exception()));
    }
  }

  template <class F, class Body>
  static void start_call(Body& body, boost::asio::any_io_executor runtime, boost::asio::any_io_executor pool,
                         std::int64_t reply_port, detail::OwnedArguments& arguments) {
    namespace qb = quillmere_bridge;
    std::expected<typename F::Arguments, std::string> args;
    try {
      args = detail::decode_arguments<F>(arguments);
    } catch (...) {
      args = std::unexpected(detail::panic_text(std::current_exception()));
    }
    arguments.release();
    if (!args) {
      detail::post_result(reply_port, qb::text_message(qb::Action::Panic, args.error()));
      return;
    }
    if constexpr (F::kind == qb::Kind::Async) {
      auto task = detail::run_async<F>(body, std::move(*args), reply_port);
      // On a strand of the runtime: a call's awaitable-operator branches share
      // cancellation slots, which are not thread-safe, so one call runs on one
      // thread at a time (calls still run side by side).
      boost::asio::co_spawn(boost::asio::make_strand(runtime), std::move(task), boost::asio::detached);
    } else {
      // The body registers the sink with its owner; items then follow on the
      // sink's own port, and the reply port gets the unit result.
      boost::asio::post(pool, [body, call_args = std::move(*args), reply_port]() mutable {
        std::vector<std::uint8_t> message;
        try {
          std::apply(body, std::move(call_args));
          message = qb::value_message(qb::Unit{});
        } catch (...) {
          message = qb::text_message(qb::Action::Panic, detail::panic_text(std::current_exception()));
        }
        detail::post_result(reply_port, message);
      });
    }
  }
};

}  // namespace quillmere_host_core::bridge
