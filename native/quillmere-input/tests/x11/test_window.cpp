// A test window for the X11 injection tests. It covers the screen from (0, 0),
// takes the input focus and reports what it receives, one line each, on the
// file descriptor given with --fd:
//   ready <window id>
//   key <keysym hex> <code point hex, 0 when none> <key code>
//   press|release <button> <x> <y>
// --class <instance> <class> sets WM_CLASS; --size <w> <h> the window's size.
// --core-keymap reads key maps without XKB, re-reading the whole map after
// each change as toolkits do: Xlib's XKB path drops a change notice that
// arrives while it fetches the one before, and with it that key's character.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

unsigned long code_point(KeySym keysym) {
  if ((keysym & 0xFF000000) == 0x01000000) return keysym & 0x00FFFFFF;
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return keysym;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int fd = 1;
  std::string instance = "qm-test-window", class_name = "QmTestWindow";
  int width = 0, height = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--fd") && i + 1 < argc) fd = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--class") && i + 2 < argc) instance = argv[++i], class_name = argv[++i];
    else if (!std::strcmp(argv[i], "--size") && i + 2 < argc) width = std::atoi(argv[++i]), height = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--core-keymap")) XkbIgnoreExtension(True);
  }
  FILE* out = fdopen(fd, "w");
  Display* display = XOpenDisplay(nullptr);
  if (!display || !out) return 1;
  const int screen = DefaultScreen(display);
  if (!width) width = DisplayWidth(display, screen);
  if (!height) height = DisplayHeight(display, screen);
  XSetWindowAttributes attributes{};
  attributes.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWEventMask, &attributes);
  XClassHint hint{instance.data(), class_name.data()};
  XSetClassHint(display, window, &hint);
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapRaised(display, window);
  // Xlib loads its XKB key map at the first key look-up. When that first key
  // came from a re-mapped key code, the next re-mapping was, under load, never
  // delivered to the window (no MappingNotify, the key read as NoSymbol).
  // An application that has seen a key has its map loaded: so the window loads
  // its own before it reports itself ready.
  XKeysymToKeycode(display, XK_space);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MapNotify:
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        std::fprintf(out, "ready %lu\n", window);
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      case KeyPress: {
        char text[16];
        KeySym keysym = NoSymbol;
        XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
        std::fprintf(out, "key %lx %lx %u\n", keysym, code_point(keysym), event.xkey.keycode);
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        std::fprintf(out, "%s %u %d %d\n", event.type == ButtonPress ? "press" : "release", event.xbutton.button,
                     event.xbutton.x, event.xbutton.y);
        break;
      default:
        break;
    }
    std::fflush(out);
  }
}
