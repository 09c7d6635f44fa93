#include "platform/linux/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <utility>

#include "base/logging.hpp"
#include "platform/linux/x11_connection.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace platform::x11 {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// A property's length is asked in 4-byte units, and the server counts the
// bytes in 32 bits: more than a request could ever carry, less than 4 GiB.
constexpr long kWholeProperty = 1L << 26;

struct TypeRow {
  std::string_view type;
  std::vector<std::string_view> targets;
};

const std::vector<TypeRow>& type_rows() {
  static const std::vector<TypeRow> kRows = {
      {kPlainTextType, {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"}},
      {"public.html", {"text/html"}},
      {"public.rtf", {"text/rtf", "application/rtf"}},
      {"public.png", {"image/png"}},
      {"public.jpeg", {"image/jpeg"}},
      {"public.tiff", {"image/tiff"}},
      {"public.file-url", {"text/uri-list"}},
  };
  return kRows;
}

// Targets about the selection itself, and old text forms the plain text
// covers; never offered as data types.
constexpr std::string_view kMetaTargets[] = {
    "TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY",
    "COMPOUND_TEXT", "text/plain;charset=UTF-8",
};

// STRING is Latin-1: characters beyond it become '?'.
std::string utf8_to_latin1(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (len == 2 && i + 1 < in.size()) {
      const unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F);
      out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
    } else {
      out.push_back(len == 1 ? static_cast<char>(c) : '?');
    }
    i += len;
  }
  return out;
}

}  // namespace

std::vector<std::string> targets_of_type(std::string_view system_type) {
  for (const auto& row : type_rows()) {
    if (row.type == system_type) return {row.targets.begin(), row.targets.end()};
  }
  return {std::string(system_type)};
}

std::optional<std::string> type_of_target(std::string_view target) {
  if (std::find(std::begin(kMetaTargets), std::end(kMetaTargets), target) != std::end(kMetaTargets)) {
    // The upper-case charset spelling still carries plain text.
    if (target == "text/plain;charset=UTF-8") return std::string(kPlainTextType);
    return std::nullopt;
  }
  for (const auto& row : type_rows()) {
    if (std::find(row.targets.begin(), row.targets.end(), target) != row.targets.end()) return std::string(row.type);
  }
  if (target.empty()) return std::nullopt;
  return std::string(target);
}

struct X11Clipboard::Impl {
  ClipboardOptions options;

  // ---- owner side: the thread answers requests on its own connection ----
  std::unique_ptr<Connection> owner;
  Window owner_window = None;
  rt::TaskHandle thread;

  rt::Mutex mutex;  // the offer and the requests to the thread
  std::vector<std::string> types GUARDED_BY(mutex);           // in the order declared
  std::map<std::string, std::string> data GUARDED_BY(mutex);  // by type; a declared type may have none yet
  bool owned GUARDED_BY(mutex) = false;
  Time owned_since GUARDED_BY(mutex) = CurrentTime;
  // Counts the clipboard's takings by this process: which write of ours it holds.
  std::uint64_t takes GUARDED_BY(mutex) = 0;
  std::shared_ptr<std::promise<bool>> take_request GUARDED_BY(mutex);
  std::shared_ptr<std::promise<void>> handoff_request GUARDED_BY(mutex);
  // The primary selection, for the terminals that paste from it: plain text only.
  bool primary_owned GUARDED_BY(mutex) = false;
  Time primary_since GUARDED_BY(mutex) = CurrentTime;
  std::string primary_text GUARDED_BY(mutex);
  std::shared_ptr<std::promise<bool>> take_primary_request GUARDED_BY(mutex);
  std::shared_ptr<std::promise<void>> release_primary_request GUARDED_BY(mutex);
  // What the user's primary selection held before the first text this
  // process offered there (none: there was no selection), to be given back.
  std::optional<std::optional<std::string>> primary_before GUARDED_BY(mutex);

  // ---- reader side: one read at a time on a second connection ----
  rt::Mutex read_mutex;
  // The pointer and the window are set once, by create; the connection is the lock's.
  std::unique_ptr<Connection> reader PT_GUARDED_BY(read_mutex);
  Window reader_window = None;
  std::vector<std::string> foreign_targets GUARDED_BY(read_mutex);         // of the owner last asked
  std::map<std::string, std::string> foreign_data GUARDED_BY(read_mutex);  // by system type, read since

  // A large answer in progress, by requestor and property.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::string bytes;
    std::size_t offset = 0;
    Clock::time_point touched;
  };
  std::vector<Transfer> transfers;

  // ---- owner thread ----
  void serve(std::stop_token stop);
  void answer(const XSelectionRequestEvent& request);
  std::optional<std::pair<Atom, std::string>> payload(Atom target, bool primary);
  void continue_transfer(const XPropertyEvent& event);
  bool take_ownership(Time time);
  bool take_primary(Time time);
  // Claims `selection`; whether it is ours now.
  bool take_selection(Atom selection, Time time);

  // ---- reader ----
  std::optional<XEvent> wait_for(int type, Atom atom_or_property, Clock::time_point deadline) REQUIRES(read_mutex);
  // Reads `target` of the clipboard, or of the primary selection.
  std::optional<std::string> convert(const std::string& target, bool* too_big, bool primary = false)
      REQUIRES(read_mutex);
  // The plain text of the primary selection's owner; none without one.
  std::optional<std::string> read_primary_text() EXCLUDES(read_mutex);
  std::optional<std::string> read_type(const std::string& type) REQUIRES(read_mutex);
  bool we_own() EXCLUDES(mutex, read_mutex);

  // Makes `offered` the offer and asks the owner thread to take the selection
  // with it. Both happen under one lock: a SelectionClear handled in between
  // would empty the new offer.
  bool request_ownership(std::vector<std::string> offered_types, std::map<std::string, std::string> offered_data);
  bool request_primary(std::string text);
  void request_primary_release();
  bool we_own_primary();
};

Result<std::shared_ptr<X11Clipboard>> X11Clipboard::create(ClipboardOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  auto owner = Connection::open();
  if (!owner) return fail(owner.error());
  auto reader = Connection::open();
  if (!reader) return fail(reader.error());
  impl->owner = std::move(*owner);
  impl->reader = std::move(*reader);
  for (auto* side : {&impl->owner, &impl->reader}) {
    Display* d = (*side)->get();
    Window w = XCreateSimpleWindow(d, (*side)->root(), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    XStoreName(d, w, "Plinva clipboard");
    XSync(d, False);
    (side == &impl->owner ? impl->owner_window : impl->reader_window) = w;
  }
  auto* raw = impl.get();
  impl->thread = rt::spawn("x11-clipboard", [raw](std::stop_token stop) { raw->serve(stop); });
  return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Clipboard::~X11Clipboard() {
  auto done = std::make_shared<std::promise<void>>();
  auto handed = done->get_future();
  {
    rt::MutexLock lock(impl_->mutex);
    impl_->handoff_request = done;
  }
  impl_->owner->wake();
  // The manager copies what it wants within the limit; then we stop anyway.
  (void)handed.wait_for(impl_->options.time_limit + 500ms);
  impl_->thread.abort();
  impl_->thread.join();
}

// ---- owner thread ----

bool X11Clipboard::Impl::take_selection(Atom selection, Time time) {
  Display* d = owner->get();
  XSetSelectionOwner(d, selection, owner_window, time);
  return XGetSelectionOwner(d, selection) == owner_window;
}

// Whether it is ours and since when are noted under the lock.
bool X11Clipboard::Impl::take_ownership(Time time) {
  const bool ok = take_selection(owner->atom("CLIPBOARD"), time);
  rt::MutexLock lock(mutex);
  owned = ok;
  owned_since = time;
  if (ok) ++takes;
  return ok;
}

bool X11Clipboard::Impl::take_primary(Time time) {
  const bool ok = take_selection(XA_PRIMARY, time);
  rt::MutexLock lock(mutex);
  primary_owned = ok;
  primary_since = time;
  return ok;
}

void X11Clipboard::Impl::serve(std::stop_token stop) {
  Display* d = owner->get();
  const Atom clipboard = owner->atom("CLIPBOARD");
  const Atom manager = owner->atom("CLIPBOARD_MANAGER");
  const Atom stamp = owner->atom("PLINVA_TIMESTAMP");
  const Atom primary_stamp = owner->atom("PLINVA_PRIMARY_TIMESTAMP");
  std::shared_ptr<std::promise<bool>> taking;   // waits for a timestamp
  std::shared_ptr<std::promise<bool>> taking_primary;
  std::shared_ptr<std::promise<void>> handing;  // waits for the manager
  Clock::time_point handoff_deadline{};

  // Asleep until the server or a request has something for us, or until the
  // next thing falls due (the manager's time limit, a stalled transfer).
  auto wait = [&] {
    std::optional<Clock::time_point> due;
    if (handing) due = handoff_deadline;
    for (const auto& t : transfers) {
      const auto expiry = t.touched + 10 * options.time_limit;
      if (!due || expiry < *due) due = expiry;
    }
    if (!due) return owner->wait(stop);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    return owner->wait(left + 1ms, stop);
  };
  while (wait()) {
    {
      rt::MutexLock lock(mutex);
      if (take_request && !taking) {
        taking = std::move(take_request);
        // Ownership needs a server time: a property change tells it.
        XChangeProperty(d, owner_window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(d);
      }
      if (take_primary_request && !taking_primary) {
        taking_primary = std::move(take_primary_request);
        XChangeProperty(d, owner_window, primary_stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(d);
      }
      if (release_primary_request && !taking_primary && !take_primary_request) {
        // Only a selection still ours is let go of.
        if (XGetSelectionOwner(d, XA_PRIMARY) == owner_window) XSetSelectionOwner(d, XA_PRIMARY, None, CurrentTime);
        XFlush(d);
        primary_owned = false;
        primary_text.clear();
        release_primary_request->set_value();
        release_primary_request.reset();
      }
      if (handoff_request && !handing) {
        handing = std::move(handoff_request);
        const bool worth = owned && !data.empty() && XGetSelectionOwner(d, manager) != None;
        if (worth) {
          XConvertSelection(d, manager, owner->atom("SAVE_TARGETS"), None, owner_window, owned_since);
          XFlush(d);
          handoff_deadline = Clock::now() + options.time_limit;
        } else {
          handing->set_value();
          handing.reset();
        }
      }
    }
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      switch (event.type) {
        case SelectionRequest:
          answer(event.xselectionrequest);
          break;
        case SelectionClear:
          if (event.xselectionclear.selection == clipboard) {
            rt::MutexLock lock(mutex);
            owned = false;
            // A write waiting for its timestamp already holds the next contents.
            if (!taking && !take_request) {
              types.clear();
              data.clear();
            }
          } else if (event.xselectionclear.selection == XA_PRIMARY) {
            rt::MutexLock lock(mutex);
            primary_owned = false;
            if (!taking_primary && !take_primary_request) primary_text.clear();
          }
          break;
        case SelectionNotify:
          if (handing && event.xselection.selection == manager) {
            handing->set_value();
            handing.reset();
          }
          break;
        case PropertyNotify:
          if (event.xproperty.window == owner_window && event.xproperty.atom == stamp && taking) {
            taking->set_value(take_ownership(event.xproperty.time));
            taking.reset();
          } else if (event.xproperty.window == owner_window && event.xproperty.atom == primary_stamp &&
                     taking_primary) {
            taking_primary->set_value(take_primary(event.xproperty.time));
            taking_primary.reset();
          } else if (event.xproperty.state == PropertyDelete) {
            continue_transfer(event.xproperty);
          }
          break;
        default:
          break;
      }
    }
    if (handing && Clock::now() > handoff_deadline) {
      logging::debug("[Clipboard] The clipboard manager did not take the clipboard in time");
      handing->set_value();
      handing.reset();
    }
    // A requestor that stopped taking its steps is forgotten.
    const auto now = Clock::now();
    std::erase_if(transfers, [&](const Transfer& t) { return now - t.touched > 10 * options.time_limit; });
  }
  if (taking) taking->set_value(false);
  if (taking_primary) taking_primary->set_value(false);
  {
    rt::MutexLock lock(mutex);
    if (release_primary_request) release_primary_request->set_value();
    release_primary_request.reset();
  }
  if (handing) handing->set_value();
}

std::optional<std::pair<Atom, std::string>> X11Clipboard::Impl::payload(Atom target, bool primary) {
  char* name = XGetAtomName(owner->get(), target);
  if (name == nullptr) return std::nullopt;
  const std::string target_name = name;
  XFree(name);
  auto type = type_of_target(target_name);
  if (!type) return std::nullopt;
  rt::MutexLock lock(mutex);
  std::string bytes;
  if (primary) {
    if (*type != kPlainTextType) return std::nullopt;
    bytes = primary_text;
  } else {
    auto it = data.find(*type);
    if (it == data.end()) return std::nullopt;
    bytes = it->second;
  }
  if (target_name == "STRING") return std::make_pair(target, utf8_to_latin1(bytes));
  // TEXT asks the owner to choose; UTF-8 is what everyone reads.
  if (target_name == "TEXT") return std::make_pair(owner->atom("UTF8_STRING"), std::move(bytes));
  return std::make_pair(target, std::move(bytes));
}

void X11Clipboard::Impl::answer(const XSelectionRequestEvent& request) {
  Display* d = owner->get();
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = d;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  // Obsolete clients name no property: the target is the property then.
  const Atom property = request.property != None ? request.property : request.target;
  reply.xselection.property = None;

  bool owns = false;
  const bool primary = request.selection == XA_PRIMARY;
  Time since = CurrentTime;
  std::vector<std::string> offered;
  {
    rt::MutexLock lock(mutex);
    if (primary) {
      owns = primary_owned;
      since = primary_since;
      offered.push_back(std::string(kPlainTextType));
    } else {
      owns = owned && request.selection == owner->atom("CLIPBOARD");
      since = owned_since;
      for (const auto& type : types) {
        if (data.contains(type)) offered.push_back(type);
      }
    }
  }
  ErrorTrap trap(*owner);  // the requestor may vanish at any time
  if (owns && request.target == owner->atom("TARGETS")) {
    std::vector<Atom> atoms{owner->atom("TARGETS"), owner->atom("TIMESTAMP")};
    for (const auto& type : offered) {
      for (const auto& target : targets_of_type(type)) atoms.push_back(owner->atom(target.c_str()));
    }
    XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    reply.xselection.property = property;
  } else if (owns && request.target == owner->atom("TIMESTAMP")) {
    long stamp = static_cast<long>(since);
    XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&stamp), 1);
    reply.xselection.property = property;
  } else if (auto content = owns ? payload(request.target, primary) : std::nullopt) {
    auto& [type, bytes] = *content;
    if (bytes.size() > options.incr_chunk) {
      // Too large for one property: announce the size, then a step each
      // time the requestor deletes the property.
      long size = static_cast<long>(bytes.size());
      XSelectInput(d, request.requestor, PropertyChangeMask);
      XChangeProperty(d, request.requestor, property, owner->atom("INCR"), 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      transfers.push_back({request.requestor, property, type, std::move(bytes), 0, Clock::now()});
    } else {
      XChangeProperty(d, request.requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    reply.xselection.property = property;
  }
  XSendEvent(d, request.requestor, False, NoEventMask, &reply);
  if (trap.sync() != 0) {
    std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == request.requestor; });
  }
}

void X11Clipboard::Impl::continue_transfer(const XPropertyEvent& event) {
  auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
    return t.requestor == event.window && t.property == event.atom;
  });
  if (it == transfers.end()) return;
  Display* d = owner->get();
  const std::size_t step = std::min(options.incr_chunk, it->bytes.size() - it->offset);
  ErrorTrap trap(*owner);
  // The last step is empty: it tells the requestor the data is complete.
  XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->bytes.data() + it->offset), static_cast<int>(step));
  const bool failed = trap.sync() != 0;
  it->offset += step;
  it->touched = Clock::now();
  if (step == 0 || failed) transfers.erase(it);
}

bool X11Clipboard::Impl::request_ownership(std::vector<std::string> offered_types,
                                           std::map<std::string, std::string> offered_data) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto taken = promise->get_future();
  {
    rt::MutexLock lock(mutex);
    types = std::move(offered_types);
    data = std::move(offered_data);
    take_request = promise;
  }
  owner->wake();
  if (taken.wait_for(options.time_limit) != std::future_status::ready) return false;
  return taken.get();
}

bool X11Clipboard::Impl::request_primary(std::string text) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto taken = promise->get_future();
  {
    rt::MutexLock lock(mutex);
    primary_text = std::move(text);
    take_primary_request = promise;
  }
  owner->wake();
  if (taken.wait_for(options.time_limit) != std::future_status::ready) return false;
  return taken.get();
}

// ---- reader ----

void X11Clipboard::Impl::request_primary_release() {
  auto promise = std::make_shared<std::promise<void>>();
  auto released = promise->get_future();
  {
    rt::MutexLock lock(mutex);
    release_primary_request = promise;
  }
  owner->wake();
  (void)released.wait_for(options.time_limit);
}

bool X11Clipboard::Impl::we_own_primary() {
  {
    rt::MutexLock lock(mutex);
    if (!primary_owned) return false;
  }
  rt::MutexLock lock(read_mutex);
  return XGetSelectionOwner(reader->get(), XA_PRIMARY) == owner_window;
}

std::optional<XEvent> X11Clipboard::Impl::wait_for(int type, Atom atom_or_property, Clock::time_point deadline) {
  Display* d = reader->get();
  for (;;) {
    XEvent event;
    while (XCheckTypedWindowEvent(d, reader_window, type, &event)) {
      if (type == SelectionNotify && event.xselection.selection == atom_or_property) return event;
      if (type == PropertyNotify && event.xproperty.atom == atom_or_property &&
          event.xproperty.state == PropertyNewValue) {
        return event;
      }
    }
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    reader->wait(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms, {});
  }
}

std::optional<std::string> X11Clipboard::Impl::convert(const std::string& target, bool* too_big, bool primary) {
  Display* d = reader->get();
  const Atom clipboard = primary ? XA_PRIMARY : reader->atom("CLIPBOARD");
  const Atom property = reader->atom("PLINVA_SELECTION");
  // Events of an earlier read that ran out of time must not answer this one.
  XSync(d, False);
  XEvent stale;
  while (XCheckWindowEvent(d, reader_window, PropertyChangeMask, &stale)) {
  }
  while (XCheckTypedWindowEvent(d, reader_window, SelectionNotify, &stale)) {
  }
  XDeleteProperty(d, reader_window, property);
  XConvertSelection(d, clipboard, reader->atom(target.c_str()), property, reader_window, CurrentTime);
  XFlush(d);
  auto notify = wait_for(SelectionNotify, clipboard, Clock::now() + options.time_limit);
  if (!notify || notify->xselection.property == None) return std::nullopt;

  auto first = reader->property(reader_window, property, AnyPropertyType, kWholeProperty);
  XDeleteProperty(d, reader_window, property);
  XFlush(d);
  if (!first) return std::nullopt;
  if (first->type != reader->atom("INCR")) {
    if (first->format == 8) return first->bytes;
    // Atoms or numbers: their raw 32-bit values.
    std::string out;
    for (auto v : first->items) {
      auto u = static_cast<std::uint32_t>(v);
      out.append(reinterpret_cast<const char*>(&u), sizeof u);
    }
    return out;
  }
  // Deleting the INCR property asked for the first step.
  std::string bytes;
  for (;;) {
    auto step = wait_for(PropertyNotify, property, Clock::now() + options.time_limit);
    if (!step) return std::nullopt;
    auto part = reader->property(reader_window, property, AnyPropertyType, kWholeProperty);
    // The notice of the INCR announcement itself comes first: its property is gone.
    if (!part) continue;
    XDeleteProperty(d, reader_window, property);
    XFlush(d);
    if (part->bytes.empty()) return bytes;
    bytes += part->bytes;
    if (bytes.size() >= options.max_read_bytes) {
      if (too_big) *too_big = true;
      return bytes;
    }
  }
}

std::optional<std::string> X11Clipboard::Impl::read_primary_text() {
  rt::MutexLock lock(read_mutex);
  if (XGetSelectionOwner(reader->get(), XA_PRIMARY) == None) return std::nullopt;
  for (const std::string target : {"UTF8_STRING", "STRING"}) {
    auto bytes = convert(target, nullptr, true);
    if (!bytes) continue;
    return target == "STRING" ? latin1_to_utf8(*bytes) : *bytes;
  }
  return std::nullopt;
}

bool X11Clipboard::Impl::we_own() {
  {
    rt::MutexLock lock(mutex);
    if (!owned) return false;
  }
  // The flag trails another client's taking of the clipboard until the owner
  // thread has handled its SelectionClear; the server already knows.
  rt::MutexLock lock(read_mutex);
  return XGetSelectionOwner(reader->get(), reader->atom("CLIPBOARD")) == owner_window;
}

std::optional<std::string> X11Clipboard::Impl::read_type(const std::string& type) {
  if (auto it = foreign_data.find(type); it != foreign_data.end()) return it->second;
  // The owner's targets for this type, in our order of preference.
  for (const auto& target : targets_of_type(type)) {
    if (!foreign_targets.empty() &&
        std::find(foreign_targets.begin(), foreign_targets.end(), target) == foreign_targets.end()) {
      continue;
    }
    bool too_big = false;
    auto bytes = convert(target, &too_big);
    if (!bytes) continue;
    if (target == "STRING") *bytes = latin1_to_utf8(*bytes);
    foreign_data[type] = *bytes;
    return bytes;
  }
  return std::nullopt;
}

// ---- the interface ----

std::vector<std::vector<std::string>> X11Clipboard::item_types() {
  if (impl_->we_own()) {
    rt::MutexLock lock(impl_->mutex);
    std::vector<std::string> held;
    for (const auto& type : impl_->types) {
      if (impl_->data.contains(type)) held.push_back(type);
    }
    if (held.empty()) return {};
    return {held};
  }
  rt::MutexLock lock(impl_->read_mutex);
  impl_->foreign_targets.clear();
  impl_->foreign_data.clear();
  auto atoms = impl_->convert("TARGETS", nullptr);
  if (!atoms) return {};
  std::vector<std::string> types;
  for (std::size_t i = 0; i + 4 <= atoms->size(); i += 4) {
    std::uint32_t a = 0;
    std::memcpy(&a, atoms->data() + i, 4);
    char* name = XGetAtomName(impl_->reader->get(), a);
    if (name == nullptr) continue;
    std::string target = name;
    XFree(name);
    impl_->foreign_targets.push_back(target);
    if (auto type = type_of_target(target); type && std::find(types.begin(), types.end(), *type) == types.end()) {
      types.push_back(*type);
    }
  }
  if (types.empty()) return {};
  return {types};
}

std::optional<std::size_t> X11Clipboard::item_data_size(std::size_t item, const std::string& type) {
  auto bytes = item_data(item, type);
  if (!bytes) return std::nullopt;
  return bytes->size();
}

std::optional<std::string> X11Clipboard::item_data(std::size_t item, const std::string& type) {
  if (item != 0) return std::nullopt;
  if (impl_->we_own()) {
    rt::MutexLock lock(impl_->mutex);
    auto it = impl_->data.find(type);
    if (it == impl_->data.end()) return std::nullopt;
    return it->second;
  }
  rt::MutexLock lock(impl_->read_mutex);
  return impl_->read_type(type);
}

std::optional<std::string> X11Clipboard::read_text() {
  if (impl_->we_own()) {
    rt::MutexLock lock(impl_->mutex);
    auto it = impl_->data.find(std::string(kPlainTextType));
    if (it == impl_->data.end()) return std::nullopt;
    return it->second;
  }
  rt::MutexLock lock(impl_->read_mutex);
  // Ask without TARGETS first: every owner of text answers UTF8_STRING.
  impl_->foreign_targets.clear();
  impl_->foreign_data.clear();
  return impl_->read_type(std::string(kPlainTextType));
}

std::optional<std::string> X11Clipboard::read_primary_text() {
  {
    rt::MutexLock lock(impl_->read_mutex);
    // The server knows the owner before our flag hears of a new one.
    if (XGetSelectionOwner(impl_->reader->get(), XA_PRIMARY) == impl_->owner_window) {
      rt::MutexLock held(impl_->mutex);
      if (!impl_->primary_owned || impl_->primary_text.empty()) return std::nullopt;
      return impl_->primary_text;
    }
  }
  auto text = impl_->read_primary_text();
  if (text && text->empty()) return std::nullopt;
  return text;
}

void X11Clipboard::clear() { (void)impl_->request_ownership({}, {}); }

bool X11Clipboard::write_text(std::string_view text) {
  return impl_->request_ownership({std::string(kPlainTextType)}, {{std::string(kPlainTextType), std::string(text)}});
}

bool X11Clipboard::mirror_to_primary() {
  if (!impl_->we_own()) return false;
  std::string text;
  {
    rt::MutexLock lock(impl_->mutex);
    auto it = impl_->data.find(std::string(kPlainTextType));
    if (it == impl_->data.end()) return false;
    text = it->second;
  }
  // The user's selection, unless it is already one of ours whose "before" is kept.
  const bool ours = impl_->we_own_primary();
  {
    rt::MutexLock lock(impl_->mutex);
    if (!ours) impl_->primary_before.reset();
  }
  if (!ours) {
    auto before = impl_->read_primary_text();
    rt::MutexLock lock(impl_->mutex);
    impl_->primary_before = std::move(before);
  }
  return impl_->request_primary(std::move(text));
}

void X11Clipboard::give_back_other_selections(std::string_view text) {
  std::optional<std::optional<std::string>> before;
  {
    rt::MutexLock lock(impl_->mutex);
    before = std::exchange(impl_->primary_before, std::nullopt);
    if (!before || impl_->primary_text != text) return;
  }
  // Someone who selected something since has the selection now: it stays theirs.
  if (!impl_->we_own_primary()) return;
  if (*before) {
    if (!impl_->request_primary(std::move(**before))) logging::warn("[Clipboard] The primary selection could not be given back");
  } else {
    impl_->request_primary_release();
  }
}

std::optional<std::uint64_t> X11Clipboard::own_write() {
  // The server's owner, not our flag: another client's taking reaches the
  // flag only once the owner thread has read its SelectionClear.
  if (!impl_->we_own()) return std::nullopt;
  rt::MutexLock lock(impl_->mutex);
  if (!impl_->owned) return std::nullopt;
  return impl_->takes;
}

bool X11Clipboard::wait_served(rt::Duration bound, rt::Clock& clock) {
  (void)bound;
  (void)clock;
  rt::MutexLock lock(impl_->mutex);
  return impl_->owned;
}

bool X11Clipboard::declare_types(const std::vector<std::string>& types) {
  return impl_->request_ownership(types, {});
}

bool X11Clipboard::set_data(const std::string& type, std::string_view bytes) {
  rt::MutexLock lock(impl_->mutex);
  if (!impl_->owned || std::find(impl_->types.begin(), impl_->types.end(), type) == impl_->types.end()) return false;
  impl_->data[type] = std::string(bytes);
  return true;
}

}  // namespace platform::x11
