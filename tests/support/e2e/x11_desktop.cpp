/*
 * Drives other programs' windows through one X connection, opened in the constructor and shared by
 * the operations below. Small helpers read properties and send client messages; window() joins the
 * reads into one snapshot, which windows_of() filters and drop_uri_list() uses to turn a point
 * inside the window into a screen position. Without a display the connection is null, and each
 * operation here answers at once with no value, an empty list, false or an error text. A drop runs
 * its own event loop on that connection and discards events it does not handle.
 */
#include "x11_desktop.hpp"

// Built only with the program (the only build that links Xlib into these tests).
#ifdef VC_TALVEX

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <thread>

namespace {

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Reads at most 1024 units of 32 bits, so a text over 4096 bytes is cut. An absent property leaves
// data null and gives no value; one of another type gives an empty string.
std::optional<std::string> utf8_property(Display* d, ::Window w, const char* name) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom(d, name), 0, 1024, False, atom(d, "UTF8_STRING"), &type, &format, &n, &after, &data) !=
          Success ||
      !data) {
    return std::nullopt;
  }
  std::string s(reinterpret_cast<char*>(data), n);
  XFree(data);
  return s;
}

std::optional<long> cardinal_property(Display* d, ::Window w, const char* name) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // Any type is accepted because the callers differ: _NET_WM_PID is a CARDINAL, XdndAware an ATOM.
  if (XGetWindowProperty(d, w, atom(d, name), 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<long> v;
  // Xlib hands out 32-bit property items as C longs, 8 bytes each on 64-bit Linux, so the cast
  // must be to long and not to a 32-bit type.
  if (n == 1 && format == 32) v = *reinterpret_cast<long*>(data);
  XFree(data);
  return v;
}

void send_client_message(Display* d, ::Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = to;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  // With an empty event mask the message goes to the client that created the window, whatever
  // events it selected.
  XSendEvent(d, to, False, NoEventMask, &e);
  XFlush(d);
}

}  // namespace

X11Desktop::X11Desktop() : dpy_(XOpenDisplay(nullptr)) {
  // Windows come and go under us (a restart destroys them): a request on a window that is gone fails
  // that request only, instead of ending the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

X11Desktop::~X11Desktop() {
  if (dpy_) XCloseDisplay(dpy_);
}

std::optional<X11Desktop::Window> X11Desktop::window(unsigned long id) {
  if (!dpy_) return std::nullopt;
  XWindowAttributes attrs{};
  // A window that is already gone gives zero here, which becomes no value for the caller.
  if (!XGetWindowAttributes(dpy_, id, &attrs)) return std::nullopt;
  Window w;
  w.id = id;
  w.title = utf8_property(dpy_, id, "_NET_WM_NAME").value_or("");
  int rx = 0, ry = 0;
  ::Window child;
  // The position in attrs is relative to the parent, which may be a window manager's frame, so the
  // window's own corner is translated to root coordinates instead.
  XTranslateCoordinates(dpy_, id, DefaultRootWindow(dpy_), 0, 0, &rx, &ry, &child);
  w.x = rx;
  w.y = ry;
  w.width = attrs.width;
  w.height = attrs.height;
  // IsViewable also requires every ancestor to be mapped, so a mapped window inside an unmapped
  // parent counts as not shown.
  w.mapped = attrs.map_state == IsViewable;
  w.pid = cardinal_property(dpy_, id, "_NET_WM_PID").value_or(0);
  return w;
}

std::vector<X11Desktop::Window> X11Desktop::windows_of(long pid) {
  std::vector<Window> out;
  if (!dpy_) return out;
  ::Window root = DefaultRootWindow(dpy_), parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy_, root, &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    auto w = window(children[i]);
    // A window destroyed since the query has no value and is skipped. Windows without _NET_WM_PID
    // carry pid 0.
    if (w && w->pid == pid && !w->title.empty()) out.push_back(*w);
  }
  if (children) XFree(children);
  return out;
}

// True means that the message was sent, not that the window closed: the program may ignore it, and
// an error for a missing window is swallowed by the handler.
bool X11Desktop::request_close(unsigned long id) {
  if (!dpy_) return false;
  send_client_message(dpy_, id, atom(dpy_, "WM_PROTOCOLS"), long(atom(dpy_, "WM_DELETE_WINDOW")), CurrentTime, 0, 0, 0);
  return true;
}

bool X11Desktop::press_keys(const std::vector<std::string>& keysyms) {
  if (!dpy_) return false;
  // All names are resolved before the first press, so an unknown name returns false with no key
  // left held down. Only the key itself is found: a symbol that needs Shift needs Shift in the
  // list too.
  std::vector<KeyCode> codes;
  for (const auto& name : keysyms) {
    KeySym sym = XStringToKeysym(name.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
    if (!code) return false;
    codes.push_back(code);
  }
  for (KeyCode c : codes) XTestFakeKeyEvent(dpy_, c, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
  XFlush(dpy_);
  return true;
}

// No value means success; a text says why the drop failed.
std::optional<std::string> X11Desktop::drop_uri_list(unsigned long target, int x, int y, const std::string& uri_list,
                                                     std::chrono::milliseconds timeout) {
  if (!dpy_) return "no display";
  Display* d = dpy_;
  const Atom aware = atom(d, "XdndAware"), enter = atom(d, "XdndEnter"), position = atom(d, "XdndPosition"),
             status = atom(d, "XdndStatus"), drop = atom(d, "XdndDrop"), finished = atom(d, "XdndFinished"),
             leave = atom(d, "XdndLeave"), selection = atom(d, "XdndSelection"), copy = atom(d, "XdndActionCopy"),
             uri_type = atom(d, "text/uri-list");

  auto version = cardinal_property(d, target, "XdndAware");
  (void)aware;
  if (!version) return "the window does not take drops (no XdndAware)";
  // Speaks the lower of the two versions: a target at 4 gets 4, one at 6 gets 5.
  const long v = std::min<long>(*version, 5);

  ::Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, source, PropertyChangeMask);
  // The selection must be owned before XdndEnter goes out, since the target may ask for the data
  // as soon as it learns of the drag.
  XSetSelectionOwner(d, selection, source, CurrentTime);

  auto w = window(target);
  if (!w) return "the window is gone";
  // Root x sits in the high 16 bits and y in the low: a window at (100, 50) and a point (20, 30)
  // give (120 << 16) | 80.
  const long root_xy = (long(w->x + x) << 16) | long(w->y + y);

  // The version goes in the top byte. Bit 0 stays clear, which says that the types, here just one,
  // are in the message itself.
  send_client_message(d, target, enter, long(source), v << 24, long(uri_type), 0, 0);
  send_client_message(d, target, position, long(source), 0, root_xy, CurrentTime, long(copy));

  enum class Stage { positioned, dropped } stage = Stage::positioned;
  std::optional<std::string> result = "the drop did not finish in time";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // XNextEvent would block past the deadline, so the queue is polled instead.
    if (!XPending(d)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == SelectionRequest) {
      // The target asks for the dragged data: hand over the URI list.
      XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      // None tells the requestor that the conversion was refused; it stays so for any type but the
      // URI list.
      reply.xselection.property = None;
      if (r.target == uri_type) {
        // Old clients may name no property; by convention the target atom then serves as its name.
        Atom prop = r.property != None ? r.property : r.target;
        XChangeProperty(d, r.requestor, prop, uri_type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uri_list.data()), int(uri_list.size()));
        reply.xselection.property = prop;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, &reply);
      XFlush(d);
      continue;
    }
    if (e.type != ClientMessage) continue;
    // The stage check keeps a late status message from causing a second drop.
    if (e.xclient.message_type == status && stage == Stage::positioned) {
      if (!(e.xclient.data.l[1] & 1)) {
        // Not accepted yet (the target may still be asking for the data): move a little and ask again.
        send_client_message(d, target, position, long(source), 0, root_xy + 1, CurrentTime, long(copy));
        continue;
      }
      send_client_message(d, target, drop, long(source), 0, CurrentTime, 0, 0);
      stage = Stage::dropped;
    } else if (e.xclient.message_type == finished) {
      // Bit 0 reports acceptance only from version 5 on, so for older targets finishing counts as
      // success.
      result = (e.xclient.data.l[1] & 1) || v < 5 ? std::nullopt : std::optional<std::string>("the drop was refused");
      break;
    }
  }
  // A target that was never sent the drop must be told that the drag is over; after XdndDrop,
  // leaving would be out of sequence.
  if (result && stage == Stage::positioned) send_client_message(d, target, leave, long(source), 0, 0, 0, 0);
  XSetSelectionOwner(d, selection, None, CurrentTime);
  XDestroyWindow(d, source);
  XFlush(d);
  return result;
}

#endif  // VC_TALVEX
