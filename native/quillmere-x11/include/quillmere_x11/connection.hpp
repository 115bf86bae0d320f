#pragma once
// The Xlib connection of the host's X11 backends (power, input, the clipboard,
// the permission probe), with the process-wide Xlib handlers and the one rule
// for a connection that breaks.
// Private to the modules that link it: no public header of theirs names it.
//
// Threads: a Connection is not shared between threads without a lock; its
// owner makes every call on it under one lock of its own. Xlib leaves a
// broken display locked to the thread that met the break, so the owner ends
// each operation with close_if_lost() on the thread that made the calls,
// before it lets go of its lock. The process-wide handlers are installed once,
// by the first open() on any thread.
#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace quillmere_x11 {

// An Xlib connection whose breaking (the X server restarting or crashing) is a
// state of ours rather than the end of the process.
//
// The rule: an operation begins with open(), which connects when no connection
// is open; the calls that meet a broken connection fail and the operation
// reports failure; it ends with close_if_lost(), which closes a connection that
// broke, so the next operation's open() connects afresh.
//
// Protocol errors (a window that vanished between two requests) are logged at
// debug level and the request's result is treated as empty, instead of Xlib's
// default of ending the process.
class Connection {
 public:
  // `name` is an X display name; none means $DISPLAY, read at each open().
  explicit Connection(std::optional<std::string> name = std::nullopt);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects unless a connection is open; false when no server answers.
  bool open();
  // Closes a connection that broke since it was opened and says so (true);
  // false while it holds or when none is open.
  bool close_if_lost();
  void close();

  bool is_open() const { return display_ != nullptr; }
  Display* get() const { return display_; }
  // The connection broke since it was opened: every further call on it fails.
  bool lost() const { return lost_; }

 private:
  static void mark_lost(Display*, void* self);

  std::optional<std::string> name_;
  Display* display_ = nullptr;
  bool lost_ = false;  // written by Xlib's exit handler, inside a call the owner makes under its lock
};

}  // namespace quillmere_x11
