#pragma once
// An Xlib connection whose breaking (the X server restarting or crashing) is a
// state of ours rather than the end of the process.
#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace quillmere_input {

// Xlib ends the process when a connection breaks unless the display has an
// exit handler of its own; this one marks the connection lost and lets the
// failing call return. A lost display may only be closed, and Xlib leaves it
// locked to the thread that met the error: the owner stops using it and
// closes it on that thread, before letting go of its own lock.
class XConnection {
 public:
  XConnection() = default;
  ~XConnection() { close(); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // Connects to `name` ($DISPLAY when none); false when no server answers.
  bool open(const std::optional<std::string>& name);
  void close();
  bool is_open() const { return display_ != nullptr; }
  Display* get() const { return display_; }
  // The connection broke since it was opened.
  bool lost() const { return lost_; }

 private:
  static void mark_lost(Display*, void* self);

  Display* display_ = nullptr;
  bool lost_ = false;  // written by Xlib's exit handler, inside a call the owner makes under its lock
};

}  // namespace quillmere_input
