#pragma once
// The call bridge between the UI library and quillmere_host_core: the one list
// of API functions and records that both halves compile, so that the function
// ids, argument and result layouts and the content hash cannot drift apart.
//
// Threads: plain data and constant expressions; usable from any thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace quillmere_bridge {

// ---- records, as they cross the bridge (fields in wire order) ----

struct HostStatusDto {
  bool host_running = false;
  bool mesh_online = false;
  bool viewer_connected = false;
  std::optional<std::string> peer_name;  // display name of the connected viewer
  std::string device_name;
  std::optional<std::string> account_email;
  std::string lan_address;  // the LAN control address, host:port
  bool operator==(const HostStatusDto&) const = default;
};

struct ViewerConnectionEventDto {
  bool connected = false;
  std::optional<std::string> peer_name;
  bool operator==(const ViewerConnectionEventDto&) const = default;
};

struct PermissionStatusDto {
  bool screen_recording = false;
  bool accessibility = false;
  bool operator==(const PermissionStatusDto&) const = default;
};

struct SessionRequestEventDto {
  std::string request_id;
  std::string device_id;  // the requesting device
  std::string display_name;
  std::optional<std::string> platform;
  bool operator==(const SessionRequestEventDto&) const = default;
};

struct WebSignInDto {
  std::string url;
  std::string code_verifier;
  std::string callback_scheme;
  bool operator==(const WebSignInDto&) const = default;
};

struct AppleNonceDto {
  std::string raw_nonce;
  std::string hashed_nonce;
  bool operator==(const AppleNonceDto&) const = default;
};

struct PairTicketDto {
  std::string pair_id;
  std::string code;
  std::uint64_t expires_in = 0;  // the code's lifetime as the coordinator gives it
  bool operator==(const PairTicketDto&) const = default;
};

// Stored and returned, never acted on: the three values carry no names.
enum class ApprovalMode : std::int32_t { Mode0 = 0, Mode1 = 1, Mode2 = 2 };

// A result with no value.
struct Unit {
  bool operator==(const Unit&) const = default;
};

// An event-stream argument: the UI port that receives the stream's items,
// written on the wire as decimal text.
template <class Item>
struct Sink {
  using ItemType = Item;
  std::int64_t port = 0;
};

// Field lists of the records, in wire order; the codec and the content hash
// both walk them.
template <class T>
struct Record;

#define QM_BRIDGE_RECORD(Type, ...)                                   \
  template <>                                                         \
  struct Record<Type> {                                               \
    static constexpr std::string_view name = #Type;                   \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);      \
  }

QM_BRIDGE_RECORD(HostStatusDto, &HostStatusDto::host_running, &HostStatusDto::mesh_online,
                 &HostStatusDto::viewer_connected, &HostStatusDto::peer_name, &HostStatusDto::device_name,
                 &HostStatusDto::account_email, &HostStatusDto::lan_address);
QM_BRIDGE_RECORD(ViewerConnectionEventDto, &ViewerConnectionEventDto::connected,
                 &ViewerConnectionEventDto::peer_name);
QM_BRIDGE_RECORD(PermissionStatusDto, &PermissionStatusDto::screen_recording, &PermissionStatusDto::accessibility);
QM_BRIDGE_RECORD(SessionRequestEventDto, &SessionRequestEventDto::request_id, &SessionRequestEventDto::device_id,
                 &SessionRequestEventDto::display_name, &SessionRequestEventDto::platform);
QM_BRIDGE_RECORD(WebSignInDto, &WebSignInDto::url, &WebSignInDto::code_verifier, &WebSignInDto::callback_scheme);
QM_BRIDGE_RECORD(AppleNonceDto, &AppleNonceDto::raw_nonce, &AppleNonceDto::hashed_nonce);
QM_BRIDGE_RECORD(PairTicketDto, &PairTicketDto::pair_id, &PairTicketDto::code, &PairTicketDto::expires_in);
#undef QM_BRIDGE_RECORD

template <class T>
concept BridgeRecord = requires { Record<T>::fields; };

// Enumerations: the number of values (an index outside is a decoding failure).
template <class E>
struct Enumeration;
template <>
struct Enumeration<ApprovalMode> {
  static constexpr std::string_view name = "ApprovalMode";
  static constexpr std::int32_t count = 3;
};

// ---- the function list ----

enum class Kind : std::uint8_t { Sync, Async, Stream };

template <std::size_t N>
struct FunctionName {
  char text[N]{};
  constexpr FunctionName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <FunctionName Name, Kind K, class R, bool Fails, class... Args>
struct Function {
  static constexpr std::string_view name = Name.view();
  static constexpr Kind kind = K;
  static constexpr bool can_fail = Fails;  // the error is a text
  using Result = R;
  using Arguments = std::tuple<Args...>;
};

using OptionalText = std::optional<std::string>;

// Sorted by name in ascending byte order: a function's id is its position
// counting from 1 (checked below).
using Functions = std::tuple<
    Function<"apple_nonce", Kind::Sync, AppleNonceDto, false>,
    Function<"check_permissions", Kind::Sync, PermissionStatusDto, false>,
    Function<"get_approval_mode", Kind::Sync, ApprovalMode, false>,
    Function<"google_web_sign_in_start", Kind::Sync, WebSignInDto, true, OptionalText /*redirect URI*/,
             OptionalText /*coordinator URL*/>,
    Function<"host_status", Kind::Sync, HostStatusDto, false, OptionalText>,
    Function<"is_host_running", Kind::Sync, bool, false>,
    Function<"is_logged_in", Kind::Sync, bool, false, OptionalText>,
    Function<"is_mesh_online", Kind::Sync, bool, false>,
    Function<"is_viewer_connected", Kind::Sync, bool, false>,
    Function<"local_device_id", Kind::Sync, OptionalText, false, OptionalText>,
    Function<"login", Kind::Async, Unit, true, std::string /*e-mail*/, OptionalText>,
    Function<"login_with_apple", Kind::Async, Unit, true, std::string /*identity token*/, std::string /*nonce*/,
             OptionalText>,
    Function<"login_with_apple_web", Kind::Async, bool, true, std::string /*callback URL*/,
             std::string /*code verifier*/, OptionalText>,
    Function<"login_with_google_web", Kind::Async, bool, true, std::string, std::string, OptionalText>,
    Function<"logout", Kind::Async, Unit, true, OptionalText>,
    Function<"pair_poll", Kind::Async, bool, true, std::string /*pair id*/, OptionalText>,
    Function<"pair_start", Kind::Async, PairTicketDto, true, std::string /*device name*/, OptionalText>,
    Function<"register_this_device", Kind::Async, std::string, true, std::string /*device name*/, OptionalText>,
    Function<"request_accessibility", Kind::Sync, bool, false>,
    Function<"request_screen_recording", Kind::Sync, bool, false>,
    Function<"respond_session_request", Kind::Async, Unit, true, std::string /*request id*/, bool /*approved*/,
             OptionalText>,
    Function<"session_request_stream", Kind::Stream, Unit, false, Sink<SessionRequestEventDto>>,
    Function<"set_approval_mode", Kind::Sync, Unit, false, ApprovalMode>,
    Function<"start_host_session", Kind::Async, Unit, true, OptionalText /*control address*/,
             OptionalText /*media address*/, OptionalText /*network profile*/, OptionalText /*signalling mode*/>,
    Function<"start_mesh_background", Kind::Async, std::string, true, OptionalText /*coordinator URL*/,
             OptionalText /*device name*/>,
    Function<"stop_host_session", Kind::Async, Unit, true>,
    Function<"stored_email", Kind::Sync, OptionalText, false, OptionalText>,
    Function<"suggested_device_name", Kind::Sync, std::string, false>,
    Function<"viewer_connection_stream", Kind::Stream, Unit, false, Sink<ViewerConnectionEventDto>>,
    Function<"web_sign_in_start", Kind::Sync, WebSignInDto, true, OptionalText>>;

inline constexpr std::size_t kFunctionCount = std::tuple_size_v<Functions>;

template <std::size_t I>
using FunctionAt = std::tuple_element_t<I, Functions>;

namespace detail {
template <std::size_t... I>
constexpr bool names_sorted(std::index_sequence<I...>) {
  const std::string_view names[] = {FunctionAt<I>::name...};
  for (std::size_t i = 1; i < sizeof...(I); ++i) {
    if (!(names[i - 1] < names[i])) return false;
  }
  return true;
}

template <FunctionName Name, std::size_t... I>
constexpr std::int32_t id_of(std::index_sequence<I...>) {
  std::int32_t id = 0;
  ((FunctionAt<I>::name == Name.view() ? (id = static_cast<std::int32_t>(I) + 1) : 0), ...);
  return id;
}
}  // namespace detail

static_assert(detail::names_sorted(std::make_index_sequence<kFunctionCount>{}),
              "bridge functions must stay sorted by name: their ids are their positions");

// The id of a function by name; 0 (no such function) fails to compile where it is used.
template <FunctionName Name>
inline constexpr std::int32_t function_id = detail::id_of<Name>(std::make_index_sequence<kFunctionCount>{});

template <FunctionName Name>
using FunctionNamed = FunctionAt<static_cast<std::size_t>(function_id<Name>) - 1>;

// ---- the content hash: FNV-1a over every function's name, kind, argument
// and result types and every record's field types, so that a change to any of
// them changes the value both halves compile in ----

namespace detail {
struct Fnv1a {
  std::uint32_t value = 2166136261u;
  constexpr void add(std::string_view text) {
    for (char c : text) {
      value ^= static_cast<std::uint8_t>(c);
      value *= 16777619u;
    }
    value ^= 0xffu;  // separator: "ab"+"c" differs from "a"+"bc"
    value *= 16777619u;
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSink : std::false_type {};
template <class T>
struct IsSink<Sink<T>> : std::true_type {};

template <class T>
constexpr void describe(Fnv1a& h);

template <class M>
struct MemberType;
template <class C, class T>
struct MemberType<T C::*> {
  using type = T;
};

template <class T>
constexpr void describe(Fnv1a& h) {
  if constexpr (std::is_same_v<T, bool>) {
    h.add("bool");
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    h.add("u8");
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    h.add("i32");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    h.add("i64");
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    h.add("u64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    h.add("string");
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    h.add("bytes");
  } else if constexpr (std::is_same_v<T, Unit>) {
    h.add("unit");
  } else if constexpr (IsOptional<T>::value) {
    h.add("optional");
    describe<typename T::value_type>(h);
  } else if constexpr (IsSink<T>::value) {
    h.add("sink");
    describe<typename T::ItemType>(h);
  } else if constexpr (std::is_enum_v<T>) {
    h.add(Enumeration<T>::name);
    h.add(std::string_view("0123456789").substr(static_cast<std::size_t>(Enumeration<T>::count), 1));
  } else {
    static_assert(BridgeRecord<T>, "a type that cannot cross the bridge");
    h.add(Record<T>::name);
    std::apply([&h](auto... member) { (describe<typename MemberType<decltype(member)>::type>(h), ...); },
               Record<T>::fields);
    h.add("end");
  }
}

template <class Arguments, std::size_t... I>
constexpr void describe_arguments(Fnv1a& h, std::index_sequence<I...>) {
  (describe<std::tuple_element_t<I, Arguments>>(h), ...);
}

template <class F>
constexpr void describe_function(Fnv1a& h) {
  h.add(F::name);
  h.add(F::kind == Kind::Sync ? "S" : F::kind == Kind::Async ? "A" : "St");
  h.add(F::can_fail ? "fails" : "total");
  describe_arguments<typename F::Arguments>(h, std::make_index_sequence<std::tuple_size_v<typename F::Arguments>>{});
  h.add("->");
  describe<typename F::Result>(h);
}

template <class List, std::size_t... I>
constexpr std::int32_t content_hash(std::index_sequence<I...>) {
  Fnv1a h;
  (describe_function<std::tuple_element_t<I, List>>(h), ...);
  return static_cast<std::int32_t>(h.value);
}
}  // namespace detail

// The content hash of a function list; kContentHash is the one both halves carry.
template <class List>
inline constexpr std::int32_t content_hash_of =
    detail::content_hash<List>(std::make_index_sequence<std::tuple_size_v<List>>{});

inline constexpr std::int32_t kContentHash = content_hash_of<Functions>;

// ---- result messages ----

enum class Action : std::uint8_t { Value = 0, Error = 1, EndOfStream = 2, Panic = 3 };

}  // namespace quillmere_bridge
