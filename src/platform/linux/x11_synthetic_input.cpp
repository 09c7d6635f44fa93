#include "platform/linux/x11_synthetic_input.hpp"

// The typographic marks some layouts bind are in the publishing keysyms.
#define XK_PUBLISHING
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/logging.hpp"
#include "platform/key_tap.hpp"
#include "platform/linux/x11_clipboard.hpp"

namespace platform::x11 {

namespace {

using namespace std::chrono_literals;

// The longest wait for a window to answer a ping: one that has not answered
// by then is taken not to tell.
constexpr auto kPingBound = 2000ms;
// The characters typed while the server serves only this process.
constexpr std::size_t kTypingPiece = 32;

struct TerminalRow {
  std::string_view window_class;  // WM_CLASS instance or class, lower case
  TerminalPaste paste;
};

// Every terminal the program knows, with the paste it binds out of the box:
// xterm and urxvt paste the primary selection with Shift+Insert and bind no
// key to the clipboard; the others paste the clipboard with Ctrl+Shift+V.
constexpr TerminalRow kTerminals[] = {
    {"xterm", TerminalPaste::PrimaryShiftInsert},
    {"uxterm", TerminalPaste::PrimaryShiftInsert},
    {"urxvt", TerminalPaste::PrimaryShiftInsert},
    {"rxvt", TerminalPaste::PrimaryShiftInsert},
    {"rxvt-unicode", TerminalPaste::PrimaryShiftInsert},
    {"st", TerminalPaste::ClipboardCtrlShiftV},
    {"st-256color", TerminalPaste::ClipboardCtrlShiftV},
    {"alacritty", TerminalPaste::ClipboardCtrlShiftV},
    {"kitty", TerminalPaste::ClipboardCtrlShiftV},
    {"gnome-terminal", TerminalPaste::ClipboardCtrlShiftV},
    {"gnome-terminal-server", TerminalPaste::ClipboardCtrlShiftV},
    {"konsole", TerminalPaste::ClipboardCtrlShiftV},
    {"xfce4-terminal", TerminalPaste::ClipboardCtrlShiftV},
    {"terminator", TerminalPaste::ClipboardCtrlShiftV},
    {"tilix", TerminalPaste::ClipboardCtrlShiftV},
    {"com.gexperts.tilix", TerminalPaste::ClipboardCtrlShiftV},
    {"org.gnome.console", TerminalPaste::ClipboardCtrlShiftV},
    {"kgx", TerminalPaste::ClipboardCtrlShiftV},
    {"org.gnome.ptyxis", TerminalPaste::ClipboardCtrlShiftV},
    {"ptyxis", TerminalPaste::ClipboardCtrlShiftV},
    {"wezterm", TerminalPaste::ClipboardCtrlShiftV},
    {"org.wezfurlong.wezterm", TerminalPaste::ClipboardCtrlShiftV},
    {"foot", TerminalPaste::ClipboardCtrlShiftV},
    {"mate-terminal", TerminalPaste::ClipboardCtrlShiftV},
    {"lxterminal", TerminalPaste::ClipboardCtrlShiftV},
    {"qterminal", TerminalPaste::ClipboardCtrlShiftV},
    {"terminology", TerminalPaste::ClipboardCtrlShiftV},
    {"guake", TerminalPaste::ClipboardCtrlShiftV},
    {"tilda", TerminalPaste::ClipboardCtrlShiftV},
    {"sakura", TerminalPaste::ClipboardCtrlShiftV},
    {"blackbox", TerminalPaste::ClipboardCtrlShiftV},
};

constexpr std::uint16_t kKeycodeV = 9;
constexpr std::uint16_t kKeycodeC = 8;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<TerminalPaste> paste_of(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const std::string key = lower(name);
  for (const auto& row : kTerminals) {
    if (key == row.window_class) return row.paste;
  }
  const char* extra = std::getenv(std::string(kTerminalClassesVariable).c_str());
  if (extra == nullptr) return std::nullopt;
  std::string_view rest(extra);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty() && lower(item) == key) return TerminalPaste::ClipboardCtrlShiftV;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::nullopt;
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

// The older keysyms layouts bind for a few characters beyond Latin-1.
KeySym legacy_keysym_for(char32_t c) {
  switch (c) {
    case U'€': return XK_EuroSign;
    case U'œ': return XK_oe;
    case U'Œ': return XK_OE;
    case U'Ÿ': return XK_Ydiaeresis;
    case U'…': return XK_ellipsis;
    case U'–': return XK_endash;
    case U'—': return XK_emdash;
    case U'‘': return XK_leftsinglequotemark;
    case U'’': return XK_rightsinglequotemark;
    case U'‚': return XK_singlelowquotemark;
    case U'“': return XK_leftdoublequotemark;
    case U'”': return XK_rightdoublequotemark;
    case U'„': return XK_doublelowquotemark;
    default: return NoSymbol;
  }
}

bool process_alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

}  // namespace

std::optional<TerminalPaste> terminal_paste(const WindowClass& window_class) {
  if (auto paste = paste_of(window_class.klass)) return paste;
  return paste_of(window_class.instance);
}

bool is_terminal_class(const WindowClass& window_class) { return terminal_paste(window_class).has_value(); }

X11SyntheticInput::X11SyntheticInput(std::shared_ptr<OwnKeyEvents> own, std::shared_ptr<X11Clipboard> clipboard,
                                     ReadWaits waits)
    : clipboard_(std::move(clipboard)), own_(std::move(own)), waits_(waits) {}

X11SyntheticInput::~X11SyntheticInput() { give_back_spares(); }

void X11SyntheticInput::give_back_spares() {
  rt::MutexLock lock(mutex_);
  if (!connection_) return;
  // A window still to read keys typed through a spare code would read them
  // under the map without it: it is asked first (each within the ping bound).
  const bool unread = std::any_of(spares_.begin(), spares_.end(), [](const Spare& s) { return !s.unread.empty(); });
  if (unread) (void)confirm_reads_locked();
  give_back_spares_locked();
}

void X11SyntheticInput::give_back_spares_locked() {
  Display* d = connection_->get();
  bool any = false;
  for (auto& spare : spares_) {
    if (spare.sym == NoSymbol) continue;
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, static_cast<int>(spare.x_keycode), 2, none, 1);
    spare.sym = NoSymbol;
    any = true;
  }
  if (any) mark_spares_locked();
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
  Display* d = connection_->get();
  int event = 0, error = 0, major = 0, minor = 0;
  xtest_ = XTestQueryExtension(d, &event, &error, &major, &minor);
  if (!xtest_) logging::warn("[Input] The X server has no XTest extension: text cannot be typed or pasted");
  int opcode = 0, xkb_error = 0;
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (XkbQueryExtension(d, &opcode, &xkb_event_, &xkb_error, &major, &minor)) {
    // A new layout, a changed map, a switch of layout or of a lock: what a
    // key types changes with each.
    XkbSelectEvents(d, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask);
    XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                          XkbGroupStateMask | XkbModifierLockMask);
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) {
      group_ = state.group;
      locked_ = state.locked_mods;
    }
  } else {
    xkb_event_ = -1;
    logging::warn("[Input] The X server has no XKB extension: only text the clipboard carries can be inserted");
  }
  reclaim_left_over_locked();
  refresh_map_locked();
  return xtest_;
}

void X11SyntheticInput::reclaim_left_over_locked() {
  Display* d = connection_->get();
  const Atom marker = connection_->atom(std::string(kSpareKeysProperty).c_str());
  auto listed = connection_->property(connection_->root(), marker, XA_INTEGER);
  if (!listed || listed->format != 32) return;
  // Triples of process id, key code and keysym; a run that ended without
  // giving its codes back left them here.
  std::vector<unsigned long> kept;
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  int reclaimed = 0;
  for (std::size_t i = 0; i + 2 < listed->items.size(); i += 3) {
    const long pid = static_cast<long>(listed->items[i]);
    const auto code = static_cast<int>(listed->items[i + 1]);
    const KeySym sym = listed->items[i + 2];
    if (pid == ::getpid() || process_alive(pid)) {
      kept.insert(kept.end(), {listed->items[i], listed->items[i + 1], listed->items[i + 2]});
      continue;
    }
    if (code < min_code || code > max_code) continue;
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(code), 1, &per_code);
    bool ours = syms != nullptr && per_code > 0;
    bool any = false;
    for (int k = 0; ours && k < per_code; ++k) {
      if (syms[k] == NoSymbol) continue;
      any = true;
      ours = syms[k] == sym;
    }
    if (syms) XFree(syms);
    // Only a code still bound exactly as we bound it is ours to take back.
    if (!ours || !any) continue;
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, code, 2, none, 1);
    ++reclaimed;
  }
  if (kept.empty()) {
    XDeleteProperty(d, connection_->root(), marker);
  } else {
    XChangeProperty(d, connection_->root(), marker, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(kept.data()), static_cast<int>(kept.size()));
  }
  XSync(d, False);
  if (reclaimed > 0) logging::info("[Input] Took back {} spare key code(s) an earlier run left bound", reclaimed);
}

void X11SyntheticInput::mark_spares_locked() {
  Display* d = connection_->get();
  const Atom marker = connection_->atom(std::string(kSpareKeysProperty).c_str());
  const long self = ::getpid();
  std::vector<unsigned long> items;
  // Other instances' entries stay; ours are written anew.
  if (auto listed = connection_->property(connection_->root(), marker, XA_INTEGER); listed && listed->format == 32) {
    for (std::size_t i = 0; i + 2 < listed->items.size(); i += 3) {
      const bool mine = static_cast<long>(listed->items[i]) == self &&
                        std::any_of(spares_.begin(), spares_.end(),
                                    [&](const Spare& s) { return s.x_keycode == listed->items[i + 1]; });
      if (!mine) items.insert(items.end(), {listed->items[i], listed->items[i + 1], listed->items[i + 2]});
    }
  }
  for (const auto& spare : spares_) {
    if (spare.sym != NoSymbol) {
      items.insert(items.end(), {static_cast<unsigned long>(self), spare.x_keycode, spare.sym});
    }
  }
  if (items.empty()) {
    XDeleteProperty(d, connection_->root(), marker);
  } else {
    XChangeProperty(d, connection_->root(), marker, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
  }
}

void X11SyntheticInput::refresh_map_locked() {
  if (!map_.refresh(connection_->get())) return;
  // A new layout replaces the whole map: a code we bound is ours only while
  // it still carries just our keysym.
  std::vector<Spare> kept;
  for (const auto& spare : spares_) {
    if (spare.sym == NoSymbol) continue;
    auto syms = map_.keysyms(spare.x_keycode);
    if (!syms.empty() && std::all_of(syms.begin(), syms.end(), [&](KeySym s) { return s == spare.sym; })) {
      kept.push_back(spare);
    }
  }
  for (unsigned code : map_.unbound()) {
    // What a window may still read under a binding the new map dropped is
    // still unread.
    auto old = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.x_keycode == code; });
    Spare freed{code, NoSymbol, {}, {}, false};
    if (old != spares_.end()) {
      freed.unread = old->unread;
      freed.held = old->held;
    }
    kept.push_back(std::move(freed));
  }
  const bool lost = std::count_if(spares_.begin(), spares_.end(), [](const Spare& s) { return s.sym != NoSymbol; }) !=
                    std::count_if(kept.begin(), kept.end(), [](const Spare& s) { return s.sym != NoSymbol; });
  spares_ = std::move(kept);
  if (lost) mark_spares_locked();
}

X11SyntheticInput::Changes X11SyntheticInput::follow_changes_locked() {
  Display* d = connection_->get();
  bool refresh = false;
  bool state = false;
  auto is_spare = [&](unsigned first, unsigned count) REQUIRES(mutex_) {
    return count == 1 && std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.x_keycode == first; });
  };
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      // Our own binding of a spare code tells us what we already know.
      if (event.xmapping.request == MappingKeyboard &&
          !is_spare(event.xmapping.first_keycode, static_cast<unsigned>(event.xmapping.count))) {
        refresh = true;
      }
      if (event.xmapping.request == MappingModifier) refresh = true;
      continue;
    }
    if (xkb_event_ < 0 || event.type != xkb_event_) continue;
    const auto* xkb = reinterpret_cast<const XkbEvent*>(&event);
    switch (xkb->any.xkb_type) {
      case XkbNewKeyboardNotify:
        refresh = true;
        break;
      case XkbMapNotify:
        if (!is_spare(xkb->map.first_key_sym, xkb->map.num_key_syms) || xkb->map.num_types > 0) refresh = true;
        break;
      case XkbStateNotify:
        state = state || group_ != static_cast<unsigned>(xkb->state.group) || locked_ != xkb->state.locked_mods;
        group_ = static_cast<unsigned>(xkb->state.group);
        locked_ = xkb->state.locked_mods;
        break;
      default:
        break;
    }
  }
  if (refresh) {
    refresh_map_locked();
    for (auto& watch : watches_) {
      if (typed_other_locked(watch->typed)) watch->changed = true;
    }
  }
  return {refresh, state};
}

bool X11SyntheticInput::open_source(EventSource) {
  rt::MutexLock lock(mutex_);
  return connect_locked();
}

void X11SyntheticInput::fake(unsigned x_keycode, bool down) {
  own_->posted(x_keycode, down);
  XTestFakeKeyEvent(connection_->get(), x_keycode, down ? True : False, CurrentTime);
}

bool X11SyntheticInput::post(const SyntheticKeyEvent& event) {
  rt::MutexLock lock(mutex_);
  if (!connect_locked()) return false;
  // A layout switched since the last event types through the new map.
  (void)follow_changes_locked();
  const bool text = event.unicode && event.keycode == 0;
  if (text && event.key_down) release_held_modifiers_locked();
  const bool ok = text ? post_text_locked(event, connection_->active_window()) : post_key_locked(event);
  XSync(connection_->get(), False);
  (void)follow_changes_locked();
  return ok;
}

TypedText X11SyntheticInput::type(std::u32string_view text, std::stop_token stop, KeyReader only) {
  rt::MutexLock lock(mutex_);
  if (!connect_locked()) return {0, TypedText::End::Failed};
  Display* d = connection_->get();
  (void)follow_changes_locked();
  // The window that reads these keys, as the text begins.
  const WindowId reader = reader_locked();
  if (only != 0 && reader != static_cast<WindowId>(only)) return {0, TypedText::End::ReaderLost, only};
  if (!is_application_window_locked(reader)) return {0, TypedText::End::NoReader};
  const bool reader_answers = answers_pings_locked(reader);
  const std::size_t bindings_before = bindings_;
  // Each piece of the text goes to the server while it serves nobody else,
  // from a keyboard whose modifiers are all up: a key another client presses
  // meanwhile (the hotkey of the next dictation) comes between two pieces and
  // is let go of before the next, never in the middle of the characters.
  struct ServerHeld {
    Display* d;
    bool held = false;
    void take() {
      if (!held) XGrabServer(d);
      held = true;
    }
    void give_back() {
      if (held) XUngrabServer(d);
      held = false;
    }
    ~ServerHeld() { give_back(); }
  } server{d};
  // The window reads a key through the map it has when it gets to the key,
  // not the one the key was typed for: a map changed while keys handed over
  // are still unread may have made them other characters.
  bool unread = false;
  bool layout_changed = false;
  bool reader_gone = false;
  // What the keys still unread typed: their keysyms, or the character a
  // spare code was bound to. A map loaded anew that binds them alike (the
  // server's own copy as the keyboard that types switches) changes nothing.
  std::map<unsigned, TypedKey> typed_through;
  auto note_typed = [&](unsigned code) REQUIRES(mutex_) {
    if (typed_through.contains(code)) return;
    auto spare = std::find_if(spares_.begin(), spares_.end(),
                              [&](const Spare& s) { return s.x_keycode == code && s.sym != NoSymbol; });
    typed_through[code] = spare != spares_.end() ? TypedKey{{}, spare->sym} : TypedKey{map_.keysyms(code), NoSymbol};
  };
  auto typed_other = [&]() REQUIRES(mutex_) { return typed_other_locked(typed_through); };
  auto follow = [&]() REQUIRES(mutex_) {
    const auto changes = follow_changes_locked();
    if (changes.map && unread && typed_other()) layout_changed = true;
    return changes;
  };
  auto all_read = [&]() {
    unread = false;
    typed_through.clear();
  };
  // A layout or a lock switched from the keyboard while a piece went out
  // (the server goes on serving the keyboard) typed the rest of the piece as
  // other characters.
  auto piece_done = [&]() REQUIRES(mutex_) {
    XSync(d, False);
    if (follow().state) layout_changed = true;
    server.give_back();
  };
  auto end = [&](std::size_t characters, TypedText::End how) REQUIRES(mutex_) {
    // The rest goes in by a paste, which must not go to another window either.
    const bool rest_pasted = how == TypedText::End::NeedsOtherWay || how == TypedText::End::OutsideLayout;
    if (rest_pasted) {
      server.take();
      if (!reader_has_focus_locked(reader)) how = TypedText::End::ReaderLost;
    }
    server.give_back();
    XSync(d, False);
    const bool in = how == TypedText::End::Whole || how == TypedText::End::NeedsOtherWay ||
                    how == TypedText::End::OutsideLayout;
    // A window that went while keys were on their way may not have read
    // them all: what it showed is not known.
    if (how == TypedText::End::ReaderLost && characters > 0 && !window_exists_locked(reader)) reader_gone = true;
    auto self = weak_from_this().lock();
    if (how == TypedText::End::Whole && unread && self) {
      // The wait for the window's reading is the caller's, once the text's
      // turn is over: one slow window holds up no text for another. The map
      // is watched for it meanwhile, whether or not the window can answer.
      if (reader_answers) {
        logging::info("[Input] {} characters handed over; waiting for the window to read them", characters);
      } else {
        logging::info("[Input] {} characters handed over; watching the keyboard map while the window reads them",
                      characters);
      }
      auto watch = std::make_shared<Watch>(
          Watch{reader, characters, std::move(typed_through), layout_changed, reader_answers});
      watches_.push_back(watch);
      class Unread final : public UnreadKeys {
       public:
        Unread(std::shared_ptr<X11SyntheticInput> input, std::shared_ptr<Watch> watch)
            : input_(std::move(input)), watch_(std::move(watch)) {}
        ~Unread() override {
          if (watch_) input_->drop_watch(watch_);
        }
        ReadOutcome wait(std::stop_token stop) override {
          if (!watch_) return {};
          auto outcome = input_->await_read(watch_, std::move(stop));
          watch_.reset();
          return outcome;
        }

       private:
        std::shared_ptr<X11SyntheticInput> input_;
        std::shared_ptr<Watch> watch_;
      };
      TypedText typed{characters, how, static_cast<KeyReader>(reader), layout_changed, reader_gone};
      typed.unread = std::make_shared<Unread>(std::move(self), std::move(watch));
      return typed;
    }
    if (in && unread && reader_answers) {
      // The map is watched until the window shows it has read the text.
      logging::info("[Input] {} characters handed over; waiting for the window to read them", characters);
      const auto answer = window_read_all_locked(reader, waits_.read, stop);
      const bool read = answer != ReadAnswer::Unknown;
      if (answer == ReadAnswer::Gone) {
        logging::warn("[Input] The window went before it had read the {} characters handed over", characters);
        reader_gone = true;
        // Nothing of the rest may go in by another way.
        if (how != TypedText::End::Whole) how = TypedText::End::ReaderLost;
      }
      if (read) mark_read_locked(reader);
      XSync(d, False);
      (void)follow();
      if (read) all_read();
    }
    (void)follow();
    return TypedText{characters, how, static_cast<KeyReader>(reader), layout_changed, reader_gone};
  };
  // Asked while the server serves only us: the answer holds for every key
  // up to the next give_back().
  auto lost = [&]() REQUIRES(mutex_) { return !reader_has_focus_locked(reader); };
  std::size_t i = 0;
  while (i < text.size()) {
    if (stop.stop_requested()) return end(i, TypedText::End::Stopped);
    server.take();
    if (lost()) return end(i, TypedText::End::ReaderLost);
    // What changed before the grab is in by now (the focus check waited for
    // the server's answer): this piece types through it.
    (void)follow();
    release_held_modifiers_locked();
    for (const std::size_t piece_end = std::min(text.size(), i + kTypingPiece); i < piece_end; ++i) {
      const char32_t c = text[i];
      // Other control characters have no key to type them.
      if ((c < 0x20 && c != U'\n' && c != U'\t') || c == 0x7F) continue;
      const bool may_bind = bindings_ - bindings_before < kBindingsPerText;
      auto stroke = stroke_for_locked(c, reader, reader_answers, may_bind);
      if (!stroke && stroke.error() == NoKey::Unsafe) {
        // The window must answer for the keys sent so far, which it can
        // only while the server serves it. A window that can answer is
        // given the time a busy one takes to read them.
        piece_done();
        std::vector<WindowId> confirmed;
        const bool freed = confirm_reads_locked(&confirmed, reader_answers ? waits_.read : kPingBound, stop);
        if (stop.stop_requested()) return end(i, TypedText::End::Stopped);
        // Changes before the answers count against the keys they answered for.
        XSync(d, False);
        (void)follow();
        if (std::find(confirmed.begin(), confirmed.end(), reader) != confirmed.end()) all_read();
        if (!freed) return end(i, TypedText::End::NeedsOtherWay);
        server.take();
        if (lost()) return end(i, TypedText::End::ReaderLost);
        (void)follow();
        release_held_modifiers_locked();
        stroke = stroke_for_locked(c, reader, reader_answers, may_bind);
      }
      if (!stroke && stroke.error() == NoKey::Bounded) return end(i, TypedText::End::OutsideLayout);
      if (!stroke) return end(i, TypedText::End::NeedsOtherWay);
      auto codes = map_.modifier_keys(stroke->modifiers, group_).value_or(std::vector<unsigned>{});
      codes.push_back(stroke->x_keycode);
      for (unsigned code : codes) {
        note_typed(code);
        fake(code, true);
      }
      for (auto code = codes.rbegin(); code != codes.rend(); ++code) fake(*code, false);
      unread = true;
    }
    piece_done();
  }
  return end(text.size(), TypedText::End::Whole);
}

bool X11SyntheticInput::reader_has_focus_locked(WindowId reader) {
  Display* d = connection_->get();
  ErrorTrap trap(*connection_);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == PointerRoot) {
    // Keys go to the window under the pointer: the deepest one.
    Window root_return = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    focus = connection_->root();
    for (int depth = 0; depth < 64; ++depth) {
      if (!XQueryPointer(d, focus, &root_return, &child, &rx, &ry, &wx, &wy, &mask) || child == None) break;
      focus = child;
    }
  }
  if (focus == None || focus == connection_->root()) return false;
  // The focus in the reader or below it; or, with no window manager, on the
  // frame just above the client the reader was found as.
  auto ancestors = [&](Window from) {
    std::vector<Window> chain;
    for (Window w = from; w != None && chain.size() < 64;) {
      chain.push_back(w);
      Window root_return = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, w, &root_return, &parent, &children, &count)) return std::vector<Window>{};
      if (children) XFree(children);
      if (parent == root_return) break;
      w = parent;
    }
    return chain;
  };
  const auto above_focus = ancestors(focus);
  const auto above_reader = ancestors(reader);
  // A window that is gone fails the walk.
  if (trap.sync() != 0 || above_reader.empty()) return false;
  if (std::find(above_focus.begin(), above_focus.end(), reader) != above_focus.end()) return true;
  return std::find(above_reader.begin(), above_reader.end(), focus) != above_reader.end();
}

std::optional<KeyReader> X11SyntheticInput::application_reader() {
  rt::MutexLock lock(mutex_);
  if (!connect_locked()) return std::nullopt;
  const WindowId reader = reader_locked();
  if (!is_application_window_locked(reader)) return std::nullopt;
  return static_cast<KeyReader>(reader);
}

PostedFor X11SyntheticInput::post_for(KeyReader reader, std::span<const SyntheticKeyEvent> events) {
  rt::MutexLock lock(mutex_);
  if (!connect_locked()) return PostedFor::Failed;
  Display* d = connection_->get();
  (void)follow_changes_locked();
  // What each key needs comes first: a terminal's paste has the primary
  // selection taken, which the server does not do while it serves only us.
  std::vector<std::vector<unsigned>> keys;
  for (const auto& event : events) {
    if (event.unicode) return PostedFor::Failed;
    if (!event.key_down) {
      keys.emplace_back();
      continue;
    }
    auto codes = shortcut_keys_locked(event);
    if (!codes) return PostedFor::Failed;
    keys.push_back(std::move(*codes));
  }
  XGrabServer(d);
  // Asked while the server serves only us: the keys below go to the window
  // that was checked, with nothing in between.
  const bool lost = reader != 0 && !reader_has_focus_locked(static_cast<WindowId>(reader));
  for (std::size_t k = 0; !lost && k < events.size(); ++k) {
    if (events[k].key_down) {
      press_locked(std::move(keys[k]), events[k].keycode);
    } else {
      release_locked(events[k].keycode);
    }
  }
  XUngrabServer(d);
  XSync(d, False);
  (void)follow_changes_locked();
  return lost ? PostedFor::ReaderLost : PostedFor::Posted;
}

WindowId X11SyntheticInput::reader_locked() {
  // Without a window manager nobody names the active window.
  const WindowId active = connection_->active_window();
  return active != None ? active : focus_top_level_locked();
}

WindowId X11SyntheticInput::focus_top_level_locked() {
  Display* d = connection_->get();
  ErrorTrap trap(*connection_);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == connection_->root()) return None;
  Window w = focus;
  for (int depth = 0; depth < 64; ++depth) {
    Window root_return = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root_return, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == root_return || parent == None) break;
    w = parent;
  }
  return trap.sync() == 0 ? w : None;
}

bool X11SyntheticInput::is_application_window_locked(WindowId window) {
  if (window == None || window == connection_->root()) return false;
  ErrorTrap trap(*connection_);
  // The window manager names its own window on the root.
  auto check = connection_->list_property(connection_->root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  const bool manager = !check.empty() && check.front() == window;
  const auto pid = connection_->window_pid(window);
  if (trap.sync() != 0) return false;
  return !manager && pid != std::optional<std::uint32_t>(static_cast<std::uint32_t>(::getpid()));
}

void X11SyntheticInput::release_held_modifiers_locked() {
  // Typed text takes no modifier the user still holds; the keys are let go
  // rather than pressed again later, so none can stay stuck. The key tap
  // knows these releases for ours, so a hotkey held meanwhile stays held.
  char keys[32] = {};
  XQueryKeymap(connection_->get(), keys);
  for (unsigned code = 8; code < 256; ++code) {
    if (!(keys[code / 8] & (1 << (code % 8)))) continue;
    const auto flag = modifier_flag(map_.keysym(code, group_));
    if (flag != 0 && flag != key_flags::kAlphaShift) fake(code, false);
  }
}

std::expected<TypingMap::Stroke, X11SyntheticInput::NoKey> X11SyntheticInput::stroke_for_locked(
    char32_t c, WindowId reader, bool reader_answers, bool may_bind) {
  for (KeySym sym : {keysym_for(c), legacy_keysym_for(c)}) {
    if (sym == NoSymbol) continue;
    auto stroke = map_.stroke(sym, group_, locked_);
    if (stroke && map_.modifier_keys(stroke->modifiers, group_)) return *stroke;
  }
  return spare_for_locked(keysym_for(c), reader, reader_answers, may_bind);
}

std::expected<TypingMap::Stroke, X11SyntheticInput::NoKey> X11SyntheticInput::spare_for_locked(
    KeySym sym, WindowId reader, bool reader_answers, bool may_bind) {
  if (spares_.empty()) return std::unexpected(NoKey::Missing);
  auto found = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.sym == sym; });
  if (found == spares_.end()) {
    if (!may_bind) return std::unexpected(NoKey::Bounded);
    if (!reader_answers) {
      const auto held = std::count_if(spares_.begin(), spares_.end(), [](const Spare& s) { return s.held; });
      if (static_cast<std::size_t>(held) >= std::max<std::size_t>(1, spares_.size() / 3)) {
        return std::unexpected(NoKey::Unsafe);
      }
    }
    // A code no window may still read under its binding, the least recently used first.
    auto rebindable = [&]() REQUIRES(mutex_) {
      auto best = spares_.end();
      for (auto it = spares_.begin(); it != spares_.end(); ++it) {
        if (!it->unread.empty()) continue;
        if (best == spares_.end() || it->used < best->used) best = it;
      }
      return best;
    };
    found = rebindable();
    if (found == spares_.end()) return std::unexpected(NoKey::Unsafe);
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(connection_->get(), static_cast<int>(found->x_keycode), 2, both, 1);
    ++bindings_;
    found->sym = sym;
    mark_spares_locked();
    XSync(connection_->get(), False);
  }
  found->used = std::chrono::steady_clock::now();
  if (std::find(found->unread.begin(), found->unread.end(), reader) == found->unread.end()) {
    found->unread.push_back(reader);
  }
  if (!reader_answers) found->held = true;
  return TypingMap::Stroke{found->x_keycode, 0};
}

bool X11SyntheticInput::answers_pings_locked(WindowId window) {
  if (window == None) return false;
  ErrorTrap trap(*connection_);
  auto protocols = connection_->list_property(window, "WM_PROTOCOLS", XA_ATOM);
  if (trap.sync() != 0) return false;
  const Atom ping = connection_->atom("_NET_WM_PING");
  return std::find(protocols.begin(), protocols.end(), ping) != protocols.end();
}

bool X11SyntheticInput::confirm_reads_locked(std::vector<WindowId>* confirmed, std::chrono::milliseconds bound,
                                             std::stop_token stop) {
  // The keys posted so far reach the windows before the pings do.
  XSync(connection_->get(), False);
  std::vector<WindowId> readers;
  // A window whose text waits for its reading is asked there: a hung one
  // must not hold up this text too.
  auto waited = [&](WindowId w) REQUIRES(mutex_) {
    return std::any_of(watches_.begin(), watches_.end(), [&](const auto& watch) { return watch->reader == w; });
  };
  for (const auto& spare : spares_) {
    for (WindowId w : spare.unread) {
      if (std::find(readers.begin(), readers.end(), w) == readers.end() && !waited(w)) readers.push_back(w);
    }
  }
  bool any = false;
  if (!readers.empty()) logging::info("[Input] Waiting for {} window(s) to read the keys typed", readers.size());
  for (WindowId w : readers) {
    // A window that is gone reads nothing any more under the binding.
    if (window_read_all_locked(w, bound, stop) == ReadAnswer::Unknown) continue;
    for (auto& spare : spares_) {
      std::erase(spare.unread, w);
      if (spare.unread.empty()) spare.held = false;
    }
    if (confirmed) confirmed->push_back(w);
    any = true;
  }
  if (!any) logging::info("[Input] No window can confirm it read the typed keys; a spare key code stays as it is");
  return any;
}

bool X11SyntheticInput::typed_other_locked(const std::map<unsigned, TypedKey>& typed) {
  return std::any_of(typed.begin(), typed.end(), [&](const auto& entry) REQUIRES(mutex_) {
    const auto now = map_.keysyms(entry.first);
    if (entry.second.spare == NoSymbol) return now != entry.second.syms;
    return now.empty() || !std::all_of(now.begin(), now.end(), [&](KeySym s) { return s == entry.second.spare; });
  });
}

void X11SyntheticInput::mark_read_locked(WindowId window) {
  for (auto& spare : spares_) {
    std::erase(spare.unread, window);
    if (spare.unread.empty()) spare.held = false;
  }
}

ReadOutcome X11SyntheticInput::await_read(const std::shared_ptr<Watch>& watch, std::stop_token stop) {
  unsigned long serial = 0;
  {
    rt::MutexLock lock(mutex_);
    serial = ++ping_serial_;
  }
  // A connection of this wait's own: the next text types meanwhile.
  auto pings = Connection::open();
  ReadAnswer answer = ReadAnswer::Unknown;
  if (pings && watch->answers) answer = read_all_on(**pings, watch->reader, waits_.read, stop, serial);
  if (pings && !watch->answers) answer = watch_on(**pings, watch->reader, waits_.unanswered_watch, stop);
  rt::MutexLock lock(mutex_);
  if (connection_) {
    // Changes made before the answer count against the keys it answered for.
    XSync(connection_->get(), False);
    (void)follow_changes_locked();
  }
  if (answer != ReadAnswer::Unknown) mark_read_locked(watch->reader);
  if (watch->changed) logging::warn("[Input] The keyboard map changed before the window had read the text");
  std::erase(watches_, watch);
  if (answer == ReadAnswer::Gone) {
    logging::warn("[Input] The window went before it had read the {} characters handed over", watch->characters);
  }
  return {watch->changed, answer == ReadAnswer::Gone};
}

void X11SyntheticInput::drop_watch(const std::shared_ptr<Watch>& watch) {
  rt::MutexLock lock(mutex_);
  std::erase(watches_, watch);
}

bool X11SyntheticInput::window_exists_locked(WindowId window) {
  if (window == None) return false;
  ErrorTrap trap(*connection_);
  XWindowAttributes attributes;
  const bool exists = XGetWindowAttributes(connection_->get(), window, &attributes) != 0;
  return trap.sync() == 0 && exists;
}

X11SyntheticInput::ReadAnswer X11SyntheticInput::window_read_all_locked(WindowId window,
                                                                        std::chrono::milliseconds bound,
                                                                        std::stop_token stop) {
  if (window == None) return ReadAnswer::Unknown;
  if (!window_exists_locked(window)) return ReadAnswer::Gone;
  if (!answers_pings_locked(window)) return ReadAnswer::Unknown;
  if (!pings_) {
    auto opened = Connection::open();
    if (!opened) return ReadAnswer::Unknown;
    pings_ = std::move(*opened);
  }
  return read_all_on(*pings_, window, bound, stop, ++ping_serial_);
}

X11SyntheticInput::ReadAnswer X11SyntheticInput::read_all_on(Connection& pings, WindowId window,
                                                             std::chrono::milliseconds bound, std::stop_token stop,
                                                             unsigned long serial) {
  Display* p = pings.get();
  {
    ErrorTrap trap(pings);
    XWindowAttributes attributes;
    const bool exists = XGetWindowAttributes(p, window, &attributes) != 0;
    if (trap.sync() != 0 || !exists) return ReadAnswer::Gone;
  }
  const Atom ping = pings.atom("_NET_WM_PING");
  // The answer is sent to the root window, to those who listen for its
  // children's structure; only for as long as it is awaited.
  XSelectInput(p, pings.root(), SubstructureNotifyMask);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = pings.atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(ping);
  event.xclient.data.l[1] = static_cast<long>(serial);
  event.xclient.data.l[2] = static_cast<long>(window);
  bool answered = false;
  bool gone = false;
  {
    ErrorTrap trap(pings);
    XSendEvent(p, window, False, NoEventMask, &event);
    // Gone in between: it reads nothing any more.
    if (trap.sync() != 0) gone = true;
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!answered && !gone && !stop.stop_requested()) {
    bool went = false;
    while (!answered && XPending(p) > 0) {
      XEvent got;
      XNextEvent(p, &got);
      answered = got.type == ClientMessage && got.xclient.format == 32 &&
                 static_cast<Atom>(got.xclient.data.l[0]) == ping &&
                 static_cast<unsigned long>(got.xclient.data.l[1]) == serial &&
                 static_cast<WindowId>(got.xclient.data.l[2]) == window;
      went = went || got.type == DestroyNotify || got.type == UnmapNotify;
    }
    if (!answered && went) {
      // A window that went while it was asked (its program ended) answers never.
      ErrorTrap trap(pings);
      XWindowAttributes attributes;
      const bool exists = XGetWindowAttributes(p, window, &attributes) != 0;
      if (trap.sync() != 0 || !exists) gone = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (answered || gone || now >= until) break;
    (void)pings.wait(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms, stop);
  }
  XSelectInput(p, pings.root(), NoEventMask);
  XSync(p, False);
  if (answered) return ReadAnswer::Read;
  if (gone) return ReadAnswer::Gone;
  if (!stop.stop_requested()) {
    logging::info("[Input] The focused window did not answer a ping within {}ms", bound.count());
  }
  return ReadAnswer::Unknown;
}

X11SyntheticInput::ReadAnswer X11SyntheticInput::watch_on(Connection& watcher, WindowId window,
                                                          std::chrono::milliseconds bound, std::stop_token stop) {
  Display* p = watcher.get();
  {
    ErrorTrap trap(watcher);
    XSelectInput(p, window, StructureNotifyMask);
    if (trap.sync() != 0) return ReadAnswer::Gone;
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!stop.stop_requested()) {
    while (XPending(p) > 0) {
      XEvent got;
      XNextEvent(p, &got);
      if (got.type == DestroyNotify && got.xdestroywindow.window == window) return ReadAnswer::Gone;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    (void)watcher.wait(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms, stop);
  }
  return ReadAnswer::Unknown;
}

WindowState X11SyntheticInput::window_state(KeyReader reader) {
  if (reader == 0) return WindowState::Unknown;
  rt::MutexLock lock(mutex_);
  if (!connect_locked()) return WindowState::Unknown;
  const auto window = static_cast<WindowId>(reader);
  Display* d = connection_->get();
  ErrorTrap trap(*connection_);
  XWindowAttributes attributes;
  const bool exists = XGetWindowAttributes(d, window, &attributes) != 0;
  if (trap.sync() != 0 || !exists) return WindowState::Gone;
  // A minimised window may stay mapped where the window manager only
  // marks it hidden.
  const auto states = connection_->list_property(window, "_NET_WM_STATE", XA_ATOM);
  const Atom hidden = connection_->atom("_NET_WM_STATE_HIDDEN");
  if (trap.sync() != 0) return WindowState::Gone;
  if (attributes.map_state != IsViewable || std::find(states.begin(), states.end(), hidden) != states.end()) {
    return WindowState::Hidden;
  }
  return WindowState::Shown;
}

bool X11SyntheticInput::is_terminal(KeyReader reader) {
  if (reader == 0) return false;
  rt::MutexLock lock(mutex_);
  if (!connect_locked()) return false;
  ErrorTrap trap(*connection_);
  auto window_class = connection_->window_class(static_cast<WindowId>(reader));
  if (trap.sync() != 0 || !window_class) return false;
  return is_terminal_class(*window_class);
}

bool X11SyntheticInput::post_text_locked(const SyntheticKeyEvent& event, WindowId reader) {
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
  const bool answers = answers_pings_locked(reader);
  auto stroke = stroke_for_locked(*c, reader, answers);
  if (!stroke && stroke.error() == NoKey::Unsafe && confirm_reads_locked()) {
    stroke = stroke_for_locked(*c, reader, answers);
  }
  if (!stroke) return false;
  auto codes = map_.modifier_keys(stroke->modifiers, group_).value_or(std::vector<unsigned>{});
  codes.push_back(stroke->x_keycode);
  for (unsigned code : codes) fake(code, true);
  pressed_text_[units] = std::move(codes);
  return true;
}

unsigned X11SyntheticInput::key_for_locked(KeySym sym) {
  if (auto stroke = map_.stroke(sym, group_, 0)) return stroke->x_keycode;
  return map_.key_of(sym, group_);
}

bool X11SyntheticInput::post_key_locked(const SyntheticKeyEvent& event) {
  if (!event.key_down) {
    release_locked(event.keycode);
    return true;
  }
  auto codes = shortcut_keys_locked(event);
  if (!codes) return false;
  press_locked(std::move(*codes), event.keycode);
  return true;
}

void X11SyntheticInput::press_locked(std::vector<unsigned> codes, std::uint16_t keycode) {
  for (unsigned code : codes) fake(code, true);
  pressed_keys_[keycode] = std::move(codes);
}

void X11SyntheticInput::release_locked(std::uint16_t keycode) {
  auto it = pressed_keys_.find(keycode);
  if (it == pressed_keys_.end()) return;
  for (auto code = it->second.rbegin(); code != it->second.rend(); ++code) fake(*code, false);
  pressed_keys_.erase(it);
}

std::optional<std::vector<unsigned>> X11SyntheticInput::shortcut_keys_locked(const SyntheticKeyEvent& event) {
  auto sym = keysym_of(event.keycode);
  if (!sym) return std::nullopt;
  std::vector<KeySym> modifiers;
  // Shortcuts are written the Windows way: the Command flag is the Control key.
  bool control = (event.flags & (key_flags::kCommand | key_flags::kControl)) != 0;
  bool shift = (event.flags & key_flags::kShift) != 0;
  if (!shift && (event.flags & key_flags::kCommand) && (event.keycode == kKeycodeV || event.keycode == kKeycodeC)) {
    auto focus = connection_->active_window();
    auto window_class = focus ? connection_->window_class(focus) : std::nullopt;
    auto paste = window_class ? terminal_paste(*window_class) : std::nullopt;
    if (paste == TerminalPaste::PrimaryShiftInsert && event.keycode == kKeycodeC) {
      // Such a terminal binds no copy key: Ctrl+Shift+C reaches its program
      // as Ctrl+C and interrupts it. What is selected there is the primary
      // selection, so the copy takes that without a keystroke.
      if (!clipboard_) return std::nullopt;
      auto selected = clipboard_->read_primary_text();
      if (selected && !clipboard_->write_text(*selected)) return std::nullopt;
      return std::vector<unsigned>{};
    }
    if (paste == TerminalPaste::PrimaryShiftInsert && event.keycode == kKeycodeV) {
      // Such a terminal pastes the primary selection: it gets the text there.
      if (clipboard_ && clipboard_->mirror_to_primary()) {
        *sym = XK_Insert;
        control = false;
      } else {
        logging::warn("[Input] The terminal pastes the primary selection, which could not be taken");
      }
    }
    shift = paste.has_value();
  }
  if (control) modifiers.push_back(XK_Control_L);
  if (event.flags & key_flags::kAlternate) modifiers.push_back(XK_Alt_L);
  if (shift) modifiers.push_back(XK_Shift_L);
  std::vector<unsigned> codes;
  for (KeySym m : modifiers) {
    const unsigned code = map_.key_of(m, group_);
    if (code == 0) return std::nullopt;
    codes.push_back(code);
  }
  const unsigned key = key_for_locked(*sym);
  if (key == 0) return std::nullopt;
  codes.push_back(key);
  return codes;
}

}  // namespace platform::x11
