#pragma once
// The log facade. Every record has a target, the module path of the code that
// writes it ("quillmere_network::signaling"), and passes a filter in the
// env_logger syntax: "warn,quillmere=info" means warn and above for everything,
// info and above for targets that begin with "quillmere". QUILLMERE_LOG adds
// directives after the defaults; QUILLMERE_LOG_STYLE ("always", "never",
// "auto") decides whether lines carry colour codes.
//
// Nothing is logged until init_file_logging() has installed the file logger,
// and nothing ever when HOME is unset or the file cannot be opened.
// Never pass a secret to the log; pass text a peer supplied through peer_text().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quillmere_base::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);  // "TRACE" … "ERROR"
std::optional<Level> parse_level(std::string_view text);

inline constexpr std::string_view kDefaultFilter = "warn,quillmere=info,quillmere_host_core=info";

// A parsed filter: the bare level plus per-prefix levels. Pure and testable.
class Filter {
 public:
  // Malformed directives are skipped; a later directive for the same name replaces an earlier one.
  static Filter parse(std::string_view directives);
  static Filter parse(std::string_view directives, Filter base);
  // The level of the longest name that the target begins with, else the bare level.
  Level level_for(std::string_view target) const;
  bool passes(Level level, std::string_view target) const { return level >= level_for(target) && level != Level::Off; }
  Level most_verbose() const;

 private:
  Level bare_ = Level::Error;
  std::vector<std::pair<std::string, Level>> named_;
};

// The default filter followed by QUILLMERE_LOG's directives.
Filter filter_from_env();

// Installs the file logger on its first call, with the filter from the
// environment. Later calls return at once; a failed set-up is never retried.
// Returns whether a file logger is installed. The log holds e-mails, viewer
// names and addresses and, at debug level, the keys a viewer types: its
// folder is made private (0700), the file is 0600 (an existing one is
// tightened) and is not passed on to programs the host starts.
bool init_file_logging(const std::optional<std::filesystem::path>& file);

// True when a record at this level and target would go anywhere.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// A module's logger: `const Logger log{"quillmere_network::signaling"};`
class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}
  std::string_view target() const { return target_; }

  template <class... A>
  void log(Level level, fmt::format_string<A...> format, A&&... args) const {
    if (enabled(level, target_)) write(level, target_, fmt::format(format, std::forward<A>(args)...));
  }
  template <class... A> void trace(fmt::format_string<A...> f, A&&... a) const { log(Level::Trace, f, std::forward<A>(a)...); }
  template <class... A> void debug(fmt::format_string<A...> f, A&&... a) const { log(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A> void info(fmt::format_string<A...> f, A&&... a) const { log(Level::Info, f, std::forward<A>(a)...); }
  template <class... A> void warn(fmt::format_string<A...> f, A&&... a) const { log(Level::Warn, f, std::forward<A>(a)...); }
  template <class... A> void error(fmt::format_string<A...> f, A&&... a) const { log(Level::Error, f, std::forward<A>(a)...); }

 private:
  std::string_view target_;
};

// Text a peer supplied, made safe for one log line: control characters and
// backslashes escaped, cut to `max_bytes` with "…" appended when longer.
std::string peer_text(std::string_view text, std::size_t max_bytes = 128);

// For a condition that repeats: first() is true exactly once.
class Once {
 public:
  bool first() { return !done_.exchange(true, std::memory_order_relaxed); }
  void reset() { done_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> done_{false};
};

// For a condition that repeats: allow() is true at most once per interval and
// counts the records it held back, so the next line can say how many.
class RateLimit {
 public:
  explicit RateLimit(std::chrono::nanoseconds interval) : interval_(interval) {}
  // Returns the number of suppressed records since the last allowed one when
  // this record may be written, none when it is held back.
  std::optional<std::uint64_t> allow(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::chrono::nanoseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

// Test support: while alive, receives every record at every level, whether or
// not a file logger is installed.
struct Record {
  Level level;
  std::string target;
  std::string message;
};

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when any record's message (or target) contains the text.
  bool contains(std::string_view text) const;

 private:
  friend void write(Level, std::string_view, std::string_view);
  void add(Record record);
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace quillmere_base::log
