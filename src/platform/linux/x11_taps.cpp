#include "platform/linux/x11_taps.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
// Xlib names a macro after a type of ours.
#undef Status

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_key_tap_state.hpp"
#include "platform/linux/x11_keymap.hpp"
#include "platform/linux/x11_own_keys.hpp"

namespace platform::x11 {

namespace {

using namespace std::chrono_literals;

// A key code that names no key of the hotkey table.
constexpr std::uint16_t kNoSystemKey = 0xFFFF;

// The verdicts of the last events, by key or button, direction and server
// time: an event of a grab arrives twice (raw, and as the grab's own event),
// in either order, and must be decided once.
class Ledger {
 public:
  void put(unsigned code, bool press, Time time, TapVerdict verdict) {
    entries_.push_back({code, press, time, verdict});
    if (entries_.size() > 64) entries_.pop_front();
  }
  std::optional<TapVerdict> take(unsigned code, bool press, Time time) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->code == code && it->press == press && it->time == time) {
        auto verdict = it->verdict;
        entries_.erase(it);
        return verdict;
      }
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    unsigned code;
    bool press;
    Time time;
    TapVerdict verdict;
  };
  std::deque<Entry> entries_;
};

// Decides each event once, whichever of its two deliveries comes first.
class Deliveries {
 public:
  // An event of a grab of ours. A press that started the grab keeps its
  // device frozen until it is let go: swallowed, the grab goes on (its
  // release stays with us); passed, the server delivers the press again as if
  // the grab had not been there.
  template <class Decide>
  void from_grab(Display* d, unsigned code, bool press, Time time, int keep_mode, int replay_mode, Decide decide) {
    auto verdict = raw_.take(code, press, time);
    if (!verdict) {
      verdict = decide();
      grab_.put(code, press, time, *verdict);
    }
    if (!press) return;
    XAllowEvents(d, *verdict == TapVerdict::Swallow ? keep_mode : replay_mode, time);
    XFlush(d);
  }
  template <class Decide>
  void from_raw(unsigned code, bool press, Time time, Decide decide) {
    if (grab_.take(code, press, time)) return;
    raw_.put(code, press, time, decide());
  }

 private:
  Ledger raw_, grab_;
};

// An open connection that receives the raw events of `raw_types`.
struct RawSession {
  std::unique_ptr<Connection> connection;
  int xi_opcode = 0;
  // The devices XTest clients send through: our own synthetic events come
  // from these, never from the user's keyboard.
  std::set<int> xtest_devices;
};

std::set<int> xtest_devices(Connection& connection) {
  std::set<int> out;
  Display* d = connection.get();
  const Atom xtest = connection.atom("XTEST Device");
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; info != nullptr && i < count; ++i) {
    if (info[i].use != XISlaveKeyboard) continue;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool marked = XIGetProperty(d, info[i].deviceid, xtest, 0, 1, False, AnyPropertyType, &type, &format,
                                      &items, &after, &data) == Success &&
                        items > 0 && data != nullptr && data[0] != 0;
    if (data) XFree(data);
    if (marked) out.insert(info[i].deviceid);
  }
  if (info) XIFreeDeviceInfo(info);
  return out;
}

Result<RawSession> open_raw_session(std::initializer_list<int> raw_types) {
  auto connection = Connection::open();
  if (!connection) return fail(connection.error());
  Display* d = (*connection)->get();
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
    return fail("The X server has no XInput extension");
  }
  // 2.1 is where raw events reach every listener, whoever grabbed the device.
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success || (major == 2 && minor < 1)) {
    return fail("The X server's XInput is older than 2.1");
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  for (int type : raw_types) XISetMask(bits, type);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(d, (*connection)->root(), &mask, 1);
  XSync(d, False);
  auto devices = xtest_devices(**connection);
  return RawSession{std::move(*connection), opcode, std::move(devices)};
}

// The server's times are milliseconds that wrap after 49 days.
class ServerTime {
 public:
  DeviceTime operator()(Time time) {
    const auto now = static_cast<std::uint32_t>(time);
    if (last_ && now < *last_ && *last_ - now > 0x80000000u) epoch_ += std::int64_t{1} << 32;
    last_ = now;
    return DeviceTime(epoch_ + now);
  }

 private:
  std::optional<std::uint32_t> last_;
  std::int64_t epoch_ = 0;
};

// What a tap's thread was asked to run once the events made before the ask
// are handled; `take` empties it.
using AfterPending = std::vector<std::function<void()>>;

// Runs the loop of a tap: `on_event` for every event and `sync_plan` after
// it, and `on_wake` after each wake of the connection, until `stop`. Nothing
// else wakes the thread: an idle tap sleeps. The plan follows each event at
// once: the handler of a key may start a recording that takes Escape, and a
// key the server handles next must find it taken. What `take_after` hands
// over runs after a round trip (`round_trip`), once every event the server
// had made is handled.
template <class OnEvent, class SyncPlan, class OnWake, class TakeAfter, class RoundTrip>
void run_loop(Connection& connection, std::stop_token stop, OnEvent on_event, SyncPlan sync_plan, OnWake on_wake,
              TakeAfter take_after, RoundTrip round_trip) {
  Display* d = connection.get();
  auto handle_pending = [&] {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      on_event(event);
      sync_plan();
    }
  };
  while (connection.wait(stop)) {
    handle_pending();
    if (AfterPending after = take_after(); !after.empty()) {
      round_trip();
      handle_pending();
      for (auto& then : after) then();
    }
    on_wake();
  }
}

// Hands `then` to the running tap of `running`, or drops it when none runs.
// Called under the tap's lock, which guards both.
void queue_after(Connection* running, AfterPending& after, std::function<void()> then) {
  if (running == nullptr) return;
  after.push_back(std::move(then));
  running->wake();
}

// The raw event inside `event`, when it is one of ours; freed on scope exit.
class RawEvent {
 public:
  RawEvent(Display* d, XEvent& event, int xi_opcode) : display_(d), cookie_(&event.xcookie) {
    if (cookie_->type == GenericEvent && cookie_->extension == xi_opcode && XGetEventData(d, cookie_)) {
      data_ = static_cast<XIRawEvent*>(cookie_->data);
    }
  }
  ~RawEvent() {
    if (data_) XFreeEventData(display_, cookie_);
  }
  RawEvent(const RawEvent&) = delete;
  RawEvent& operator=(const RawEvent&) = delete;
  const XIRawEvent* get() const { return data_; }

 private:
  Display* display_;
  XGenericEventCookie* cookie_;
  XIRawEvent* data_ = nullptr;
};

// Passive key grabs on the root window of `connection`, where `table` and
// `masks` (kept up to date by the tap) place a chord.
class X11KeyGrabber final : public KeyGrabber {
 public:
  X11KeyGrabber(Connection& connection, const KeyTable& table, const ModifierMasks& masks)
      : connection_(connection), table_(table), masks_(masks) {}

  KeyCombos combos_of(const KeyChord& chord) const override {
    auto sym = keysym_of(chord.keycode);
    const unsigned code = sym ? table_.x_keycode(*sym) : 0;
    if (code == 0) return {};  // this keyboard has no such key
    if (chord.any_modifiers) return {KeyCombo{code, AnyModifier}};
    return lock_variants(code, modifier_mask(chord.flags, masks_), masks_);
  }

  bool regrab(const KeyCombos& take, const KeyCombos& give_back) override {
    // A take whose answer was left for later is answered first: what follows
    // may let go of it, and may trap errors of its own.
    settle();
    Display* d = connection_.get();
    const WindowId root = connection_.root();
    bool taken = true;
    if (!take.empty() && refused_whole(take)) {
      // Refused before (a window manager's binding stays for its life): the
      // states one by one at once, without asking for the whole key again.
      taken = take_each_modifier_state(take);
    } else if (!take.empty()) {
      ErrorTrap trap(connection_);
      for (const auto& c : take) {
        grab(c.x_keycode, c.modifiers);
      }
      taken = trap.sync() == 0 || take_free_states(take);
    }
    for (const auto& c : give_back) {
      if (!take.contains(c) || !taken) XUngrabKey(d, static_cast<int>(c.x_keycode), c.modifiers, root);
    }
    // What was taken is answered already; a give-back, or the letting go of
    // a chord only half taken, must be in force before the caller goes on.
    if (!give_back.empty() || !taken) XSync(d, False);
    return taken;
  }

  // Sends the take and leaves its answer for `settle`: the tap need not wake
  // for it at a hotkey's press, as the next key or the long press's check
  // waits for the server anyway. A key refused before whose free states are
  // not known yet is asked at once.
  bool take_ahead(const KeyCombos& take) override {
    settle();
    if (take.empty() || (refused_whole(take) && !learned(take))) return regrab(take, {});
    Display* d = connection_.get();
    ahead_trap_.emplace(connection_);
    ahead_first_ = NextRequest(d);
    const bool by_state = refused_whole(take);
    for (const auto& c : take) {
      if (by_state) {
        for (unsigned state : free_states_[c.x_keycode]) grab(c.x_keycode, state);
      } else {
        grab(c.x_keycode, c.modifiers);
      }
    }
    ahead_last_ = NextRequest(d) - 1;
    ahead_take_ = take;
    XFlush(d);
    return true;
  }

  // Waits for the answer to a take left for later, if any, and deals with a
  // refusal as `regrab` would have at once: the free states of a key another
  // program holds with some modifiers, found anew, or else the take let go of
  // and handed to `take_lost`. False when there was nothing to wait for.
  bool settle() {
    if (!ahead_trap_) return false;
    const auto failed = ahead_trap_->sync_failed();
    ahead_trap_.reset();
    const KeyCombos take = std::exchange(ahead_take_, {});
    const bool refused = failed.serials.size() < failed.count ||
                         std::any_of(failed.serials.begin(), failed.serials.end(),
                                     [&](unsigned long s) { return s >= ahead_first_ && s <= ahead_last_; });
    if (!refused) return true;
    // What was learned no longer holds: every state is asked again.
    for (const auto& c : take) free_states_.erase(c.x_keycode);
    if (take_free_states(take)) return true;
    XSync(connection_.get(), False);
    lost_.push_back(take);
    return true;
  }

  // The takes `settle` found refused since the last call.
  std::vector<KeyCombos> take_lost() { return std::exchange(lost_, {}); }

  // Another map may put the keys on other codes, and another program's
  // grabs with them: what was free is asked again.
  void follow_mapping() { free_states_.clear(); }

 private:
  void grab(unsigned code, unsigned state) {
    XGrabKey(connection_.get(), static_cast<int>(code), state, connection_.root(), False, GrabModeAsync,
             GrabModeSync);
  }
  // A take the server refused: what it may hold is let go of, and a key
  // wanted with any modifiers is taken in the states another program leaves
  // free, state by state from then on. False when none is.
  bool take_free_states(const KeyCombos& take) {
    Display* d = connection_.get();
    for (const auto& c : take) XUngrabKey(d, static_cast<int>(c.x_keycode), c.modifiers, connection_.root());
    if (!take_each_modifier_state(take)) return false;
    for (const auto& c : take) refused_whole_.insert(c.x_keycode);
    return true;
  }
  bool learned(const KeyCombos& take) const {
    return std::all_of(take.begin(), take.end(), [&](const KeyCombo& c) { return free_states_.contains(c.x_keycode); });
  }

  bool refused_whole(const KeyCombos& take) const {
    return std::all_of(take.begin(), take.end(), [&](const KeyCombo& c) {
      return c.modifiers == AnyModifier && refused_whole_.contains(c.x_keycode);
    });
  }

  // A key wanted with any modifiers, which another program holds with some:
  // every other modifier state is still ours. Let go of with AnyModifier.
  bool take_each_modifier_state(const KeyCombos& take) {
    if (take.empty() || std::any_of(take.begin(), take.end(), [](const KeyCombo& c) { return c.modifiers != AnyModifier; })) {
      return false;
    }
    Display* d = connection_.get();
    // The states found free last time, when every key has them: the server
    // answers those without an error for each state the other program
    // holds, each of which the tap woke for. Any refusal means the other
    // program's grabs changed, and every state is asked again.
    if (learned(take)) {
      ErrorTrap trap(connection_);
      for (const auto& c : take) {
        for (unsigned state : free_states_[c.x_keycode]) grab(c.x_keycode, state);
      }
      if (trap.sync_counting() == 0) return true;
    }
    // One round trip for all of them: a wait for each state's answer made a
    // recording's Escape cost hundreds of wake-ups. A state the other
    // program holds fails alone and holds nothing.
    ErrorTrap trap(connection_);
    struct Asked {
      unsigned long serial;
      unsigned code, state;
    };
    std::vector<Asked> asked;
    for (const auto& c : take) {
      for (unsigned state = 0; state < 256; ++state) {
        asked.push_back({NextRequest(d), c.x_keycode, state});
        grab(c.x_keycode, state);
      }
    }
    const auto failed = trap.sync_failed();
    for (const auto& c : take) free_states_.erase(c.x_keycode);
    // Learnt only where every refusal is known.
    if (failed.serials.size() == failed.count) {
      const std::set<unsigned long> refused(failed.serials.begin(), failed.serials.end());
      for (const auto& a : asked) {
        if (!refused.contains(a.serial)) free_states_[a.code].push_back(a.state);
      }
    }
    return failed.count < asked.size();
  }

  Connection& connection_;
  const KeyTable& table_;
  const ModifierMasks& masks_;
  // The take whose answer is left for later: its errors, the serials of its
  // grabs, and what it takes.
  std::optional<ErrorTrap> ahead_trap_;
  unsigned long ahead_first_ = 0, ahead_last_ = 0;
  KeyCombos ahead_take_;
  std::vector<KeyCombos> lost_;
  // Keys whose grab with any modifiers another program refused: taken state
  // by state since, and the states of each that were free when last asked.
  std::set<unsigned> refused_whole_;
  std::map<unsigned, std::vector<unsigned>> free_states_;
};

// Every key the server has down now.
std::vector<unsigned> keys_down(Display* d) {
  std::vector<unsigned> down;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  for (unsigned code = 8; code < 256; ++code) {
    if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
  }
  return down;
}

// The modifier keys held now and the Caps Lock state, as the server has them.
ModifierState modifiers_now(Display* d, const KeyTable& table) {
  std::vector<std::pair<unsigned, std::uint64_t>> down;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  for (unsigned code = 8; code < 256; ++code) {
    if (keys[code / 8] & (1 << (code % 8))) {
      const KeySym sym = table.keysym(code);
      down.emplace_back(code, modifier_flag(sym) | device_flag(sym));
    }
  }
  XkbStateRec state{};
  const bool caps_locked = XkbGetState(d, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask) != 0;
  return ModifierState(down, caps_locked);
}

}  // namespace

// ---- keyboard ----

void X11KeyTap::plan_swallowing(SwallowPlan plan) {
  rt::MutexLock lock(mutex_);
  plan_ = std::move(plan);
}

void X11KeyTap::after_pending(std::function<void()> then) {
  rt::MutexLock lock(mutex_);
  queue_after(running_, after_, std::move(then));
}

Status X11KeyTap::run(const Handler& handler, const std::function<void()>& on_ready, std::stop_token stop) {
  auto session = open_raw_session({XI_RawKeyPress, XI_RawKeyRelease});
  if (!session) return fail(session.error());
  Connection& connection = *session->connection;
  Display* d = connection.get();
  SwallowPlan plan;
  {
    rt::MutexLock lock(mutex_);
    plan = plan_;
    running_ = &connection;
  }
  // A change of the plan wakes the loop, which reads it again; the
  // subscription goes before the connection does.
  struct Running {
    X11KeyTap& tap;
    rt::Subscription watching;
    ~Running() {
      watching.reset();
      rt::MutexLock lock(tap.mutex_);
      tap.running_ = nullptr;
      tap.after_.clear();
    }
  } running{*this, plan.watch ? plan.watch([this] {
    rt::MutexLock lock(mutex_);
    if (running_ == nullptr) return;
    plan_changed_ = true;
    running_->wake();
  }) : rt::Subscription()};

  // The server repeats a held key as presses alone, without the release it
  // would put before each; a held hotkey is then one press.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(d, True, &detectable);
  if (!detectable) logging::warn("[Keyboard] The X server cannot tell a held key's repeats from new presses");
  int xkb_event = -1;
  {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(d, &opcode, &xkb_event, &error, &major, &minor)) {
      XkbSelectEvents(d, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                      XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    } else {
      xkb_event = -1;
    }
  }

  KeyTable table;
  table.refresh(d);
  ModifierMasks masks = read_modifier_masks(d);
  ModifierState modifiers = modifiers_now(d, table);
  X11KeyGrabber grabber(connection, table, masks);
  KeyGrabPlanner grabs(grabber);
  auto report_lost = [&] {
    for (const auto& combos : grabber.take_lost()) grabs.lost(combos, plan.unavailable);
  };
  auto sync_plan = [&] {
    grabs.sync(plan.wanted ? plan.wanted() : std::vector<KeyChord>{}, plan.unavailable);
    report_lost();
  };
  // A take left for later is answered before anything can come of it: before
  // the handler hears of a key (the release that starts a recording), and at
  // a long press's check, whose round trip it makes.
  auto settle = [&] {
    const bool waited = grabber.settle();
    report_lost();
    return waited;
  };
  auto follow_map = [&] {
    table.refresh(d);
    masks = read_modifier_masks(d);
    grabber.follow_mapping();
    grabs.follow_mapping();
  };

  // The program's own typing and pasting are not the user's keys: they
  // never reach the handler, and the modifiers they press are not the user's.
  OwnKeyEvents& own = *own_;
  own.listen();
  struct Unlisten {
    OwnKeyEvents& own;
    ~Unlisten() { own.unlisten(); }
  } unlisten{own};

  // One key event, from whichever of its two deliveries came first.
  ServerTime server_time;
  auto on_key = [&](unsigned code, bool press, bool repeat, Time time) {
    settle();
    // Known before the handler acts on it: a release that ends a dictation
    // is already counted when the text is ready to go in.
    if (press) {
      held_.press(code);
    } else {
      held_.release(code);
    }
    const KeySym sym = table.keysym(code);
    auto type = modifiers.on_key(code, modifier_flag(sym) | device_flag(sym), press, repeat);
    if (!type) return TapVerdict::Pass;
    KeyEvent event{*type, system_keycode(sym).value_or(kNoSystemKey), modifiers.flags()};
    event.autorepeat = *type == KeyEventType::KeyDown && modifiers.autorepeat();
    event.time = server_time(time);
    if (*type != KeyEventType::FlagsChanged) return handler(event);
    (void)handler(event);  // a modifier always passes
    return TapVerdict::Pass;
  };

  Deliveries deliveries;
  held_.follow(keys_down(d));
  struct Forget {
    HeldKeys& held;
    ~Forget() { held.forget(); }
  } forget{held_};
  // The hotkeys are taken before anyone is told the tap is active.
  sync_plan();
  settle();
  on_ready();
  run_loop(connection, stop, [&](XEvent& event) {
    if (event.type == KeyPress || event.type == KeyRelease) {
      // Ours only while a grab of ours holds the keyboard.
      const bool press = event.type == KeyPress;
      const unsigned code = event.xkey.keycode;
      deliveries.from_grab(d, code, press, event.xkey.time, AsyncKeyboard, ReplayKeyboard, [&] {
        return own.take(code, press) ? TapVerdict::Pass : on_key(code, press, false, event.xkey.time);
      });
      return;
    }
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      follow_map();
      return;
    }
    if (xkb_event >= 0 && event.type == xkb_event) {
      const int kind = reinterpret_cast<const XkbEvent*>(&event)->any.xkb_type;
      if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify) follow_map();
      return;
    }
    RawEvent raw(d, event, session->xi_opcode);
    const XIRawEvent* r = raw.get();
    if (r == nullptr || (r->evtype != XI_RawKeyPress && r->evtype != XI_RawKeyRelease)) return;
    const unsigned code = static_cast<unsigned>(r->detail);
    const bool press = r->evtype == XI_RawKeyPress;
    const bool synthetic = session->xtest_devices.contains(r->sourceid);
    deliveries.from_raw(code, press, r->time, [&] {
      if (synthetic && own.take(code, press)) return TapVerdict::Pass;
      return on_key(code, press, (r->flags & XIKeyRepeat) != 0, r->time);
    });
  }, sync_plan, [&] {
    // Read again only when the watch reported a change: a wake for work
    // after pending events (a long press's check) leaves the plan as it was,
    // and reading it then would wait on the check that was just let go.
    bool changed = false;
    {
      rt::MutexLock lock(mutex_);
      changed = std::exchange(plan_changed_, false);
    }
    if (changed) {
      sync_plan();
      // A change may be a recording from elsewhere during a press whose
      // take is unanswered.
      settle();
    }
  }, [this] {
    rt::MutexLock lock(mutex_);
    return std::exchange(after_, {});
  }, [&] {
    if (!settle()) XSync(d, False);
  });

  grabs.release_all();
  return {};
}

// ---- mouse ----

namespace {

// X buttons 8 and 9 are the side buttons the system numbers 3 and 4.
int x_button(std::int64_t number) {
  switch (number) {
    case 3: return 8;
    case 4: return 9;
    default: return static_cast<int>(number);
  }
}

std::optional<MouseEvent> mouse_event(int button, bool press) {
  switch (button) {
    case 1: return MouseEvent{press ? MouseEventType::LeftDown : MouseEventType::LeftUp, 0};
    case 3: return MouseEvent{press ? MouseEventType::RightDown : MouseEventType::RightUp, 1};
    case 4: case 5: case 6: case 7:
      // One wheel step is a press and a release; the step is the press.
      if (!press) return std::nullopt;
      return MouseEvent{MouseEventType::ScrollWheel, 0};
    case 2: case 8: case 9:
      return MouseEvent{press ? MouseEventType::OtherDown : MouseEventType::OtherUp, button == 2 ? 2 : button - 5};
    default:
      return std::nullopt;
  }
}

}  // namespace

void X11MouseTap::plan_swallowing(std::vector<std::int64_t> buttons, std::function<void(std::int64_t)> unavailable) {
  rt::MutexLock lock(mutex_);
  buttons_ = std::move(buttons);
  unavailable_ = std::move(unavailable);
}

void X11MouseTap::after_pending(std::function<void()> then) {
  rt::MutexLock lock(mutex_);
  queue_after(running_, after_, std::move(then));
}

Status X11MouseTap::run(const Handler& handler, const std::function<void()>& on_ready, std::stop_token stop) {
  auto session = open_raw_session({XI_RawButtonPress, XI_RawButtonRelease});
  if (!session) return fail(session.error());
  Connection& connection = *session->connection;
  Display* d = connection.get();
  std::vector<std::int64_t> buttons;
  std::function<void(std::int64_t)> unavailable;
  {
    rt::MutexLock lock(mutex_);
    buttons = buttons_;
    unavailable = unavailable_;
    running_ = &connection;
  }
  struct Running {
    X11MouseTap& tap;
    ~Running() {
      rt::MutexLock lock(tap.mutex_);
      tap.running_ = nullptr;
      tap.after_.clear();
    }
  } running{*this};
  // The buttons stay the same for the whole run: they are taken once.
  std::vector<int> grabbed;
  for (auto number : buttons) {
    const int button = x_button(number);
    ErrorTrap trap(connection);
    XGrabButton(d, static_cast<unsigned>(button), AnyModifier, connection.root(), False,
                ButtonPressMask | ButtonReleaseMask, GrabModeSync, GrabModeAsync, None, None);
    if (trap.sync() == 0) {
      grabbed.push_back(button);
    } else if (unavailable) {
      unavailable(number);
    }
  }

  ServerTime server_time;
  auto decide = [&](unsigned button, bool press, Time time) {
    auto e = mouse_event(static_cast<int>(button), press);
    if (!e) return TapVerdict::Pass;
    e->time = server_time(time);
    return handler(*e);
  };
  Deliveries deliveries;
  on_ready();
  run_loop(connection, stop, [&](XEvent& event) {
    if (event.type == ButtonPress || event.type == ButtonRelease) {
      // As for keys: ours only while a grab of ours holds the pointer.
      const bool press = event.type == ButtonPress;
      deliveries.from_grab(d, event.xbutton.button, press, event.xbutton.time, AsyncPointer, ReplayPointer,
                           [&] { return decide(event.xbutton.button, press, event.xbutton.time); });
      return;
    }
    RawEvent raw(d, event, session->xi_opcode);
    const XIRawEvent* r = raw.get();
    if (r == nullptr || (r->evtype != XI_RawButtonPress && r->evtype != XI_RawButtonRelease)) return;
    const bool press = r->evtype == XI_RawButtonPress;
    const auto button = static_cast<unsigned>(r->detail);
    if (!mouse_event(r->detail, press)) return;
    deliveries.from_raw(button, press, r->time, [&] { return decide(button, press, r->time); });
  }, [] {}, [] {}, [this] {
    rt::MutexLock lock(mutex_);
    return std::exchange(after_, {});
  }, [d] { XSync(d, False); });

  for (int button : grabbed) XUngrabButton(d, static_cast<unsigned>(button), AnyModifier, connection.root());
  XSync(d, False);
  return {};
}

}  // namespace platform::x11
