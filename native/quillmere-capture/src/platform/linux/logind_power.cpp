// Power on Linux: systemd-logind inhibitors over sd-bus for the display-sleep
// assertion ("idle" block), the wake hold ("sleep" block) and the sleep watch
// ("sleep" delay plus PrepareForSleep); the session's LockedHint for the lock
// state; X DPMS for the displays' power state and for waking them.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "quillmere_base/env.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_capture/display_power.hpp"
#include "quillmere_x11/connection.hpp"

namespace quillmere_capture::display_power {
namespace {

const quillmere_base::log::Logger log{"quillmere_capture::display_power"};

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kWho = "Quillmere Host";

// Prefers the bus error's message and otherwise uses strerror of -r, since sd-bus returns negative
// errno values; the stored code is the positive errno.
PowerError bus_error(int r, const sd_bus_error* error, std::string_view what) {
  const std::string detail = error && sd_bus_error_is_set(error) && error->message ? error->message : std::strerror(-r);
  return PowerError{-r, fmt::format("{}: {}", what, detail)};
}

// The CRTCs that show a mode on at least one output; none when RandR cannot be read.
std::optional<int> active_displays(Display* display) {
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  if (!resources) return std::nullopt;
  int active = 0;
  // Counts CRTCs that have a mode and at least one output; a CRTC whose info cannot be read is
  // skipped, not counted.
  for (int i = 0; i < resources->ncrtc; ++i) {
    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[i])) {
      if (crtc->mode != None && crtc->noutput > 0) ++active;
      XRRFreeCrtcInfo(crtc);
    }
  }
  XRRFreeScreenResources(resources);
  return active;
}

struct BusDeleter {
  // Flushes queued messages before closing and dropping the connection.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

// With an address, a new bus is set up as a client of it; otherwise the default system bus is
// opened. The first failing step leaves r negative and the later steps are skipped.
quillmere_base::Result<BusPtr, PowerError> open_bus(const std::optional<std::string>& address) {
  sd_bus* bus = nullptr;
  int r;
  if (address) {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address->c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  } else {
    r = sd_bus_open_system(&bus);
  }
  if (r < 0) {
    // Frees a bus that was only partly set up.
    sd_bus_unref(bus);
    return quillmere_base::fail(bus_error(r, nullptr, "system bus"));
  }
  return BusPtr(bus);
}

class FdInhibitor final : public Inhibitor {
 public:
  // Owns the inhibitor descriptor; logind holds the lock until it is closed in the destructor.
  explicit FdInhibitor(int fd) : fd_(fd) {}
  ~FdInhibitor() override { ::close(fd_); }

 private:
  int fd_;
};

// PrepareForSleep on its own connection, read by the sleep-watch thread.
class LogindSleepNotices final : public SleepNotices {
 public:
  // The eventfd lets a stop request interrupt the blocking poll in next.
  explicit LogindSleepNotices(BusPtr bus) : bus_(std::move(bus)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LogindSleepNotices() override {
    // Unrefing the slot removes the match before bus_ is closed.
    sd_bus_slot_unref(slot_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  quillmere_base::Result<void, PowerError> subscribe() {
    const int r = sd_bus_match_signal(bus_.get(), &slot_, nullptr, kManagerPath, kManager, "PrepareForSleep",
                                      &LogindSleepNotices::on_signal, this);
    if (r < 0) return quillmere_base::fail(bus_error(r, nullptr, "PrepareForSleep subscription"));
    return {};
  }

  // Returns queued PrepareForSleep values in arrival order (true before sleep, false after
  // waking), or nullopt on a stop or a bus failure. The stop callback writes the eventfd so the
  // poll returns.
  std::optional<bool> next(std::stop_token stop) override {
    std::stop_callback wake(stop, [this] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      if (!pending_.empty()) {
        const bool going = pending_.front();
        pending_.pop_front();
        return going;
      }
      // Processing may run on_signal and fill pending_; a positive result means work was done, so
      // the loop checks again before polling.
      const int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) {
        log.warn("system sleep notifications lost: {}", std::strerror(-r));
        return std::nullopt;
      }
      if (r > 0) continue;  // more may be queued
      // Waits without a timeout until the bus has something to read or the eventfd is written.
      pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0},
                       {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
    }
    return std::nullopt;
  }

 private:
  // Runs inside sd_bus_process on the watch thread, so pending_ is touched by that thread alone. A
  // message whose boolean cannot be read is ignored.
  static int on_signal(sd_bus_message* message, void* self, sd_bus_error*) {
    int going = 0;
    if (sd_bus_message_read(message, "b", &going) >= 0) {
      static_cast<LogindSleepNotices*>(self)->pending_.push_back(going != 0);
    }
    return 0;
  }

  BusPtr bus_;
  sd_bus_slot* slot_ = nullptr;
  int wake_fd_;
  std::deque<bool> pending_;
};

class LogindBackend final : public PowerBackend {
 public:
  // Options left unset fall back to the environment; an X connection exists only when a display
  // name was found.
  explicit LogindBackend(LogindOptions options) : options_(std::move(options)) {
    if (!options_.system_bus_address) options_.system_bus_address = quillmere_base::env::var("DBUS_SYSTEM_BUS_ADDRESS");
    if (!options_.session_id) options_.session_id = quillmere_base::env::var("XDG_SESSION_ID");
    if (!options_.x_display) options_.x_display = quillmere_base::env::var("DISPLAY");
    if (options_.x_display) x_.emplace(*options_.x_display);
  }

  quillmere_base::Result<std::unique_ptr<Inhibitor>, PowerError> inhibit(InhibitKind kind,
                                                                         std::string_view why) override {
    // DisplaySleep takes an idle block, SleepDelay a sleep delay, any other kind a sleep block.
    const char* what = kind == InhibitKind::DisplaySleep ? "idle" : "sleep";
    const char* mode = kind == InhibitKind::SleepDelay ? "delay" : "block";
    const std::string reason(why);
    // mutex_ guards bus_, which is opened on first use.
    std::lock_guard lock(mutex_);
    auto bus = connected();
    if (!bus) return quillmere_base::fail(bus.error());
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(*bus, kLogind, kManagerPath, kManager, "Inhibit", &error, &reply, "ssss", what, kWho,
                               reason.c_str(), mode);
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    // The reply owns its descriptor; keep a copy of our own.
    if (r >= 0) r = fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // fcntl returns -1 and sets errno; this turns it into a negative errno like the sd-bus codes.
    if (r < 0) r = r == -1 ? -errno : r;
    auto result = r < 0 ? quillmere_base::Result<std::unique_ptr<Inhibitor>, PowerError>(
                              quillmere_base::fail(bus_error(r, &error, "Inhibit")))
                        : std::make_unique<FdInhibitor>(fd);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    // Drops the connection only on errors that show it is broken.
    if (r < 0) drop_broken_bus(r);
    return result;
  }

  // False when there is no X connection, open() fails, or the connection was lost during the
  // calls.
  bool declare_user_activity() override {
    std::lock_guard lock(x_mutex_);
    if (!x_ || !x_->open()) return false;
    wake_displays(x_->get());
    return !x_->close_if_lost();
  }

  bool screen_locked() override {
    std::lock_guard lock(mutex_);
    auto bus = connected();
    if (!bus) return false;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    int r;
    // Uses the configured or environment session id; without one, the session is looked up by this
    // process's pid.
    if (options_.session_id && !options_.session_id->empty()) {
      r = sd_bus_call_method(*bus, kLogind, kManagerPath, kManager, "GetSession", &error, &reply, "s",
                             options_.session_id->c_str());
    } else {
      r = sd_bus_call_method(*bus, kLogind, kManagerPath, kManager, "GetSessionByPID", &error, &reply, "u",
                             static_cast<std::uint32_t>(getpid()));
    }
    if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
    int locked = 0;
    if (r >= 0) {
      // Clears the first call's error before the property read reuses it.
      sd_bus_error_free(&error);
      r = sd_bus_get_property_trivial(*bus, kLogind, path, "org.freedesktop.login1.Session", "LockedHint", &error,
                                      'b', &locked);
    }
    if (r < 0) {
      // The warning is gated by lock_log_, so repeated failures do not flood the log.
      if (lock_log_.first()) log.warn("screen lock state unavailable: {}", bus_error(r, &error, "LockedHint").message);
      drop_broken_bus(r);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    // Any failure reads as unlocked.
    return r >= 0 && locked != 0;
  }

  bool displays_asleep() override {
    std::lock_guard lock(x_mutex_);
    if (!x_ || !x_->open()) return false;
    const bool asleep = dpms_asleep(x_->get());
    return !x_->close_if_lost() && asleep;
  }

  // Opens its own connection rather than bus_, so next() can poll it without taking mutex_.
  quillmere_base::Result<std::unique_ptr<SleepNotices>, PowerError> sleep_notices() override {
    auto bus = open_bus(options_.system_bus_address);
    if (!bus) return quillmere_base::fail(bus.error());
    auto notices = std::make_unique<LogindSleepNotices>(std::move(*bus));
    if (auto subscribed = notices->subscribe(); !subscribed) return quillmere_base::fail(subscribed.error());
    return notices;
  }

 private:
  // Called with mutex_ held.
  quillmere_base::Result<sd_bus*, PowerError> connected() {
    // Reopens lazily after drop_broken_bus reset the connection.
    if (!bus_) {
      auto bus = open_bus(options_.system_bus_address);
      if (!bus) return quillmere_base::fail(bus.error());
      bus_ = std::move(*bus);
    }
    return bus_.get();
  }
  // A connection the bus closed is opened again at the next call.
  void drop_broken_bus(int r) {
    // Resets only on connection errors or a bus that is no longer open; errors such as a denied
    // call keep the connection.
    if (r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE || (bus_ && !sd_bus_is_open(bus_.get()))) bus_.reset();
  }
  // Called with x_mutex_ held on an open connection.
  void wake_displays(Display* display) {
    int event_base = 0, error_base = 0;
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    // Forcing a level while DPMS is disabled is a BadMatch error; a disabled
    // DPMS never blanks the displays anyway.
    if (DPMSQueryExtension(display, &event_base, &error_base) && DPMSCapable(display) &&
        DPMSInfo(display, &level, &enabled) && enabled) {
      DPMSForceLevel(display, DPMSModeOn);
    }
    // If the DPMS requests broke the connection, no further requests are sent.
    if (x_->lost()) return;
    // Resets the screen saver's idle timer; XSync waits for the server so a broken connection
    // shows before close_if_lost.
    XResetScreenSaver(display);
    XSync(display, False);
  }

  // On a broken connection the requests fail, and the first failure ends the chain with false.
  static bool dpms_asleep(Display* display) {
    // No active display at all counts as asleep: there is nothing to show a session on.
    const auto active = active_displays(display);
    if (!active) return false;
    if (*active == 0) return true;
    int event_base = 0, error_base = 0;
    if (!DPMSQueryExtension(display, &event_base, &error_base) || !DPMSCapable(display)) return false;
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(display, &level, &enabled)) return false;
    // Example: two active CRTCs with DPMS enabled at standby count as asleep; with DPMS disabled
    // the level is ignored and the displays count as awake.
    return enabled && level != DPMSModeOn;
  }

  LogindOptions options_;
  std::mutex mutex_;
  BusPtr bus_;
  std::mutex x_mutex_;                           // every Xlib call on x_
  std::optional<quillmere_x11::Connection> x_;  // none without a display name
  quillmere_base::log::Once lock_log_;
};

}  // namespace

// Returns the backend behind a shared_ptr; X and the bus connect lazily on first use.
std::shared_ptr<PowerBackend> make_logind_backend(LogindOptions options) {
  return std::make_shared<LogindBackend>(std::move(options));
}

}  // namespace quillmere_capture::display_power
