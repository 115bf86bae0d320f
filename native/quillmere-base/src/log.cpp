/*
 * Sends each record to two places. The first is an active Capture, which gets every record. The
 * second is a file logger installed at most once per process, which filters with directives from
 * the defaults plus QUILLMERE_LOG and appends to a private file through spdlog. Until
 * init_file_logging succeeds, and for good once it has failed, only a Capture sees records. Filter
 * picks a level per target by the longest name prefix. peer_text escapes and bounds outside text
 * before it goes into a line, and RateLimit thins out repeated messages.
 */
#include "quillmere_base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "quillmere_base/ascii.hpp"
#include "quillmere_base/env.hpp"
#include "quillmere_base/files.hpp"

namespace quillmere_base::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// Prefix written before the level name when colour is on; write follows the name with a reset. Off
// and out-of-range values get none.
std::string_view colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[2m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

// Appends each line to a descriptor the sink owns.
class AppendSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes ownership of fd: the destructor closes it.
  explicit AppendSink(int fd) : fd_(fd) {}
  ~AppendSink() override { ::close(fd_); }

 protected:
  // Formats with the logger's pattern, then loops because write may take only part of the line.
  // EINTR retries; an error or a zero-byte write drops the rest of the line.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    for (std::size_t done = 0; done < line.size();) {
      const auto n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the line, never the host
      done += static_cast<std::size_t>(n);
    }
  }
  // Nothing to flush: each line goes straight to the descriptor, with no buffer in the sink.
  void flush_() override {}

 private:
  int fd_;
};

// The log file opened for appending, readable by this user alone; -1 when it cannot be.
int open_private_log(const std::filesystem::path& file) {
  // make_private_folder returns error text on failure, so any value here means the folder could
  // not be made private.
  if (file.has_parent_path() && quillmere_base::files::make_private_folder(file.parent_path())) return -1;
  // O_CLOEXEC: a program the host starts must not inherit the log;
  // O_NOFOLLOW: the log is this file, not what a link points at.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // A file an older run made with the umask's mode loses the bits of others.
  struct stat st {};
  // Refuses anything but a regular file. Group and other bits are stripped, e.g. an old 0644 file
  // becomes 0600.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The installed file logger. Written once under the init guard, then only read.
struct FileLogger {
  Filter filter;
  // True only when QUILLMERE_LOG_STYLE, lower-cased, is "always"; the default "auto" leaves it
  // off.
  bool colour = false;
  std::shared_ptr<spdlog::logger> logger;
};

std::once_flag init_once;
// Null until init succeeds; stored with release so readers loading with acquire see a fully built
// FileLogger.
std::atomic<FileLogger*> installed{nullptr};
std::atomic<bool> file_logger_ok{false};

std::mutex capture_mutex;
Capture* active_capture = nullptr;  // guarded by capture_mutex
// Lets enabled and write skip the mutex when no Capture exists; the pointer itself is only read
// under capture_mutex.
std::atomic<bool> capture_on{false};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  // Trims and lower-cases first, so " Warning " parses as Warn.
  const std::string word = ascii::to_lower(ascii::trim(text));
  if (word == "trace") return Level::Trace;
  if (word == "debug") return Level::Debug;
  if (word == "info") return Level::Info;
  if (word == "warn" || word == "warning") return Level::Warn;
  if (word == "error") return Level::Error;
  if (word == "off") return Level::Off;
  return std::nullopt;
}

Filter Filter::parse(std::string_view directives) { return parse(directives, Filter()); }

Filter Filter::parse(std::string_view directives, Filter base) {
  // Starts from base, so these directives add to it and replace same-named entries.
  Filter filter = std::move(base);
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view directive = ascii::trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (directive.empty()) continue;

    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // A bare level, or a bare name meaning "everything from this name".
      if (auto level = parse_level(directive)) {
        filter.bare_ = *level;
      } else if (directive.find_first_of(" \t") == std::string_view::npos) {
        // A bare name without spaces or tabs is stored at Trace, replacing any earlier entry; one
        // containing a space or tab is dropped.
        std::erase_if(filter.named_, [&](const auto& entry) { return entry.first == directive; });
        filter.named_.emplace_back(std::string(directive), Level::Trace);
      }
      continue;
    }
    const std::string_view name = ascii::trim(directive.substr(0, eq));
    const auto level = parse_level(directive.substr(eq + 1));
    // E.g. "=info" has an empty name and "x=loud" has no level; both leave the filter unchanged.
    if (name.empty() || !level) continue;  // malformed: skipped
    // Erasing first keeps one entry per name, so the newest directive for a name wins.
    std::erase_if(filter.named_, [&](const auto& entry) { return entry.first == name; });
    filter.named_.emplace_back(std::string(name), *level);
  }
  return filter;
}

// The longest name that prefixes target wins; with no match the bare level applies. For entries
// "a" and "a::b", target "a::b::c" gets the level of "a::b". Names compare as raw prefixes, so "a"
// also matches "ab".
Level Filter::level_for(std::string_view target) const {
  Level level = bare_;
  std::size_t longest = 0;
  bool matched = false;
  for (const auto& [name, named_level] : named_) {
    if (target.starts_with(name) && (!matched || name.size() > longest)) {
      level = named_level;
      longest = name.size();
      matched = true;
    }
  }
  return level;
}

// The smallest Level value among the bare and named levels.
Level Filter::most_verbose() const {
  Level level = bare_;
  for (const auto& entry : named_) level = std::min(level, entry.second);
  return level;
}

Filter filter_from_env() {
  // QUILLMERE_LOG is parsed over the defaults, so it can add or replace names but not remove one.
  Filter filter = Filter::parse(kDefaultFilter);
  if (auto extra = env::var("QUILLMERE_LOG")) filter = Filter::parse(*extra, std::move(filter));
  return filter;
}

bool init_file_logging(const std::optional<std::filesystem::path>& file) {
  // std::call_once runs this only for the first call, even when it returns early. Later calls,
  // even with HOME set by then, just report the first outcome.
  std::call_once(init_once, [&] {
    if (!file || !env::var("HOME")) return;
    const int fd = open_private_log(*file);
    if (fd < 0) return;
    try {
      auto sink = std::make_shared<AppendSink>(fd);
      auto logger = std::make_shared<spdlog::logger>("quillmere", std::move(sink));
      // spdlog writes the opening bracket and UTC time, and %v is the text write builds, which
      // closes the bracket after the target: "[...Z INFO  target] message".
      logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
      // spdlog passes and flushes every record; the Filter alone decides what is written.
      logger->set_level(spdlog::level::trace);
      logger->flush_on(spdlog::level::trace);
      auto* state = new FileLogger{filter_from_env(), false, std::move(logger)};  // lives until exit
      const auto style = ascii::to_lower(env::var("QUILLMERE_LOG_STYLE").value_or("auto"));
      state->colour = style == "always";
      // installed is stored before file_logger_ok, so a caller that reads true also sees the
      // logger.
      installed.store(state, std::memory_order_release);
      file_logger_ok.store(true, std::memory_order_release);
    } catch (const std::exception&) {
      // The file cannot be opened: no logging for the life of the process.
    }
  });
  return file_logger_ok.load(std::memory_order_acquire);
}

bool enabled(Level level, std::string_view target) {
  // An active Capture enables every level and target, so it sees records the file filter would
  // hide.
  if (capture_on.load(std::memory_order_relaxed)) return true;
  const FileLogger* state = installed.load(std::memory_order_acquire);
  return state != nullptr && state->filter.passes(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  // The capture gets the record before the file filter is applied, and whatever that filter
  // decides.
  if (capture_on.load(std::memory_order_relaxed)) {
    std::lock_guard lock(capture_mutex);
    if (active_capture != nullptr) active_capture->add(Record{level, std::string(target), std::string(message)});
  }
  const FileLogger* state = installed.load(std::memory_order_acquire);
  if (state == nullptr || !state->filter.passes(level, target)) return;
  if (state->colour) {
    // {:<5} pads the level name to five characters, so "INFO" plus the separating space gives two
    // spaces before the target.
    state->logger->log(to_spdlog(level), "{}{:<5}\x1b[0m {}] {}", colour(level), level_name(level), target, message);
  } else {
    state->logger->log(to_spdlog(level), "{:<5} {}] {}", level_name(level), target, message);
  }
}

// Escapes backslashes and control bytes, and stops copying once the output reaches max_bytes. The
// check runs before each byte, so a final escape can end a few bytes past the limit. Bytes at or
// above 0x80 are copied as they are.
std::string peer_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  std::size_t taken = 0;
  for (; taken < text.size() && out.size() < max_bytes; ++taken) {
    const auto c = static_cast<unsigned char>(text[taken]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  // After a cut, drops trailing continuation bytes and then a lead byte. With three-byte
  // characters and max_bytes 4, four bytes are copied: one character plus a lead byte. The lead
  // byte is dropped, leaving one character and the ellipsis.
  if (taken < text.size()) {
    // Do not leave half a UTF-8 sequence behind the cut.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "…";
  }
  return out;
}

// Allows a call when none has been allowed yet, or when interval_ has passed since the last
// allowed one; otherwise it only counts the call. With 1 s: t0 gives 0, t0+500ms and t0+999ms are
// held back, and t0+1s gives 2.
std::optional<std::uint64_t> RateLimit::allow(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (last_ && now - *last_ < interval_) {
    ++suppressed_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(suppressed_, 0);
}

Capture::Capture() {
  std::lock_guard lock(capture_mutex);
  active_capture = this;
  capture_on.store(true, std::memory_order_relaxed);
}

Capture::~Capture() {
  std::lock_guard lock(capture_mutex);
  // Only the Capture still installed clears the slot, so destroying an older one leaves a newer
  // one receiving records.
  if (active_capture == this) {
    active_capture = nullptr;
    capture_on.store(false, std::memory_order_relaxed);
  }
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool Capture::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
    return r.message.find(text) != std::string::npos || r.target.find(text) != std::string::npos;
  });
}

void Capture::add(Record record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

}  // namespace quillmere_base::log
