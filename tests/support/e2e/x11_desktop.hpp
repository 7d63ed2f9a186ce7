#pragma once
// What a window manager and a file manager do to the program's window, done with Xlib on the test display:
// finding the window, reading its title, size and whether it is shown, asking it to close, and dropping
// files onto it (the XDND protocol, as the source of the drag).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

class X11Desktop {
 public:
  X11Desktop();
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  bool connected() const { return dpy_ != nullptr; }

  struct Window {
    unsigned long id = 0;
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
    long pid = 0;
  };
  // The top-level windows of process `pid` that carry a title.
  std::vector<Window> windows_of(long pid);
  std::optional<Window> window(unsigned long id);

  // Sends WM_DELETE_WINDOW, as the close button of a window manager does.
  bool request_close(unsigned long id);

  // Presses the keys (X keysym names, "Control_L", "space") in order and releases them in reverse, as a
  // person typing a shortcut would (XTEST).
  bool press_keys(const std::vector<std::string>& keysyms);

  // Drags `uri_list` (text/uri-list) onto the window at (x, y) inside it and drops it. Answers whether the
  // target took the drop, or an error text.
  std::optional<std::string> drop_uri_list(unsigned long id, int x, int y, const std::string& uri_list,
                                           std::chrono::milliseconds timeout);

 private:
  _XDisplay* dpy_ = nullptr;
};
