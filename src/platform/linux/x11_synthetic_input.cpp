#include "platform/linux/x11_synthetic_input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/logging.hpp"
#include "platform/key_tap.hpp"

namespace platform::x11 {

namespace {

using namespace std::chrono_literals;

// A spare key code is mapped anew only this long after its last use, so that
// an application still reading the events before the change sees the
// character they were typed with.
constexpr auto kSpareReuse = 100ms;

constexpr std::string_view kTerminalClasses[] = {
    "gnome-terminal", "gnome-terminal-server", "org.gnome.console", "kgx", "org.gnome.ptyxis", "ptyxis",
    "konsole", "kitty", "alacritty", "wezterm", "org.wezfurlong.wezterm", "foot", "terminator", "tilix",
    "com.gexperts.tilix", "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "terminology",
    "guake", "tilda", "sakura", "st-256color", "blackbox",
};

constexpr std::uint16_t kKeycodeV = 9;
constexpr std::uint16_t kKeycodeC = 8;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool class_listed(const std::string& name) {
  if (name.empty()) return false;
  const std::string key = lower(name);
  for (auto known : kTerminalClasses) {
    if (key == known) return true;
  }
  const char* extra = std::getenv(std::string(kTerminalClassesVariable).c_str());
  if (extra == nullptr) return false;
  std::string_view rest(extra);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty() && lower(item) == key) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<char32_t> single_code_point(const std::u16string& units) {
  if (units.size() == 1) return units[0];
  if (units.size() == 2 && units[0] >= 0xD800 && units[0] < 0xDC00 && units[1] >= 0xDC00 && units[1] < 0xE000) {
    return 0x10000 + ((static_cast<char32_t>(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00);
  }
  return std::nullopt;
}

// The keysym of a character: Latin-1 keysyms are their code points, every
// other character has the Unicode keysym range.
KeySym keysym_for(char32_t c) {
  if (c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

}  // namespace

bool is_terminal_class(const WindowClass& window_class) {
  return class_listed(window_class.klass) || class_listed(window_class.instance);
}

X11SyntheticInput::~X11SyntheticInput() {
  std::lock_guard lock(mutex_);
  if (!connection_) return;
  Display* d = connection_->get();
  for (const auto& spare : spares_) {
    if (spare.sym == NoSymbol) continue;
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, static_cast<int>(spare.x_keycode), 2, none, 1);
  }
  XSync(d, False);
}

bool X11SyntheticInput::connect_locked() {
  if (connection_) return xtest_;
  auto opened = Connection::open();
  if (!opened) {
    logging::warn("[Input] {}", opened.error());
    return false;
  }
  connection_ = std::move(*opened);
  int event = 0, error = 0, major = 0, minor = 0;
  xtest_ = XTestQueryExtension(connection_->get(), &event, &error, &major, &minor);
  if (!xtest_) logging::warn("[Input] The X server has no XTest extension: text cannot be typed or pasted");
  table_.refresh(connection_->get());
  for (unsigned code : table_.unused()) spares_.push_back({code, NoSymbol, {}});
  return xtest_;
}

bool X11SyntheticInput::open_source(EventSource) {
  std::lock_guard lock(mutex_);
  return connect_locked();
}

void X11SyntheticInput::fake(unsigned x_keycode, bool down) {
  XTestFakeKeyEvent(connection_->get(), x_keycode, down ? True : False, CurrentTime);
}

bool X11SyntheticInput::post(const SyntheticKeyEvent& event) {
  std::lock_guard lock(mutex_);
  if (!connect_locked()) return false;
  const bool ok = event.unicode && event.keycode == 0 ? post_text_locked(event) : post_key_locked(event);
  Display* d = connection_->get();
  XSync(d, False);
  // Nothing here reads events; the mapping notices would only pile up.
  while (XPending(d) > 0) {
    XEvent drained;
    XNextEvent(d, &drained);
  }
  return ok;
}

void X11SyntheticInput::release_held_modifiers_locked() {
  // Typed text takes no modifier the user still holds; the keys are let go
  // rather than pressed again later, so none can stay stuck.
  char keys[32] = {};
  XQueryKeymap(connection_->get(), keys);
  for (unsigned code = 8; code < 256; ++code) {
    if (!(keys[code / 8] & (1 << (code % 8)))) continue;
    const auto flag = modifier_flag(table_.keysym(code));
    if (flag != 0 && flag != key_flags::kAlphaShift) fake(code, false);
  }
}

std::optional<KeyTable::Typing> X11SyntheticInput::typing_for_locked(char32_t c) {
  const KeySym sym = keysym_for(c);
  if (auto typing = table_.typing(sym)) {
    // With Caps Lock on, a letter's key types the other case.
    KeySym lower_case = NoSymbol, upper_case = NoSymbol;
    XConvertCase(sym, &lower_case, &upper_case);
    XkbStateRec state{};
    const bool letter = lower_case != upper_case;
    if (!letter || XkbGetState(connection_->get(), XkbUseCoreKbd, &state) != Success ||
        (state.locked_mods & LockMask) == 0) {
      return typing;
    }
  }
  if (spares_.empty()) return std::nullopt;
  auto found = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.sym == sym; });
  if (found == spares_.end()) {
    found = std::min_element(spares_.begin(), spares_.end(),
                             [](const Spare& a, const Spare& b) { return a.used < b.used; });
    const auto ready_at = found->used + kSpareReuse;
    if (auto now = std::chrono::steady_clock::now(); found->sym != NoSymbol && now < ready_at) {
      std::this_thread::sleep_for(ready_at - now);
    }
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(connection_->get(), static_cast<int>(found->x_keycode), 2, both, 1);
    XSync(connection_->get(), False);
    found->sym = sym;
  }
  found->used = std::chrono::steady_clock::now();
  return KeyTable::Typing{found->x_keycode, false};
}

bool X11SyntheticInput::post_text_locked(const SyntheticKeyEvent& event) {
  const std::u16string& units = *event.unicode;
  if (!event.key_down) {
    auto it = pressed_text_.find(units);
    if (it == pressed_text_.end()) return true;
    for (auto code = it->second.rbegin(); code != it->second.rend(); ++code) fake(*code, false);
    pressed_text_.erase(it);
    return true;
  }
  auto c = single_code_point(units);
  if (!c) return false;
  // Other control characters have no key to type them.
  if (*c < 0x20 && *c != U'\n' && *c != U'\t') return true;
  if (*c == 0x7F) return true;
  auto typing = typing_for_locked(*c);
  if (!typing) return false;
  release_held_modifiers_locked();
  std::vector<unsigned> codes;
  if (typing->shift) {
    const unsigned shift = table_.x_keycode(XK_Shift_L);
    if (shift == 0) return false;
    codes.push_back(shift);
  }
  codes.push_back(typing->x_keycode);
  for (unsigned code : codes) fake(code, true);
  pressed_text_[units] = std::move(codes);
  return true;
}

bool X11SyntheticInput::post_key_locked(const SyntheticKeyEvent& event) {
  if (!event.key_down) {
    auto it = pressed_keys_.find(event.keycode);
    if (it == pressed_keys_.end()) return true;
    for (auto code = it->second.rbegin(); code != it->second.rend(); ++code) fake(*code, false);
    pressed_keys_.erase(it);
    return true;
  }
  auto sym = keysym_of(event.keycode);
  const unsigned key = sym ? table_.x_keycode(*sym) : 0;
  if (key == 0) return false;
  std::vector<KeySym> modifiers;
  // Shortcuts are written the Windows way: the Command flag is the Control key.
  if (event.flags & (key_flags::kCommand | key_flags::kControl)) modifiers.push_back(XK_Control_L);
  if (event.flags & key_flags::kAlternate) modifiers.push_back(XK_Alt_L);
  bool shift = (event.flags & key_flags::kShift) != 0;
  if (!shift && (event.flags & key_flags::kCommand) && (event.keycode == kKeycodeV || event.keycode == kKeycodeC)) {
    auto focus = connection_->active_window();
    auto window_class = focus ? connection_->window_class(focus) : std::nullopt;
    shift = window_class && is_terminal_class(*window_class);
  }
  if (shift) modifiers.push_back(XK_Shift_L);
  std::vector<unsigned> codes;
  for (KeySym m : modifiers) {
    const unsigned code = table_.x_keycode(m);
    if (code == 0) return false;
    codes.push_back(code);
  }
  codes.push_back(key);
  for (unsigned code : codes) fake(code, true);
  pressed_keys_[event.keycode] = std::move(codes);
  return true;
}

}  // namespace platform::x11
