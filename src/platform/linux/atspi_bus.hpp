#pragma once
// A private connection to the desktop's accessibility bus (AT-SPI over
// D-Bus) and the questions every reader of another application's
// accessibility tree asks: the registered applications and their
// processes, an element's role, name, states and children.
//
// The protocol is spoken with GDBus on a connection of our own rather than
// through libatspi, which is not thread-safe and would share its connection
// and main context with this process's own accessibility bridge. Every call
// has its own time limit, so a hung application never holds the caller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/mutex.hpp"

struct _GDBusConnection;
struct _GVariant;

namespace platform::atspi {

inline constexpr const char* kRegistry = "org.a11y.atspi.Registry";
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

struct VariantFree {
  void operator()(_GVariant* v) const;
};
using Variant = std::unique_ptr<_GVariant, VariantFree>;

// One element: its owner's bus name and its object path.
struct Object {
  std::string name;
  std::string path;
};

// The objects of an "(a(so))" reply; empty for none.
std::vector<Object> objects_of(const Variant& reply);
// Whether the state bits of `states_of` hold `state` (an AtspiStateType).
bool has_state(std::uint64_t states, int state);

// Thread-safe (GDBus connections are).
class Bus {
 public:
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A new connection; null when no accessibility bus runs.
  static std::shared_ptr<Bus> connect();
  bool alive() const;

  // One method call; null when it fails or does not answer in time.
  Variant call(const Object& o, const char* interface, const char* method, _GVariant* params,
               const char* reply_type) const;
  // The applications registered on the bus.
  std::vector<Object> applications() const;
  // The process that owns an application's connection.
  std::optional<std::uint32_t> pid_of(const Object& application) const;
  std::vector<Object> children_of(const Object& o) const;
  std::optional<std::uint32_t> role_of(const Object& o) const;
  std::optional<std::string> name_of(const Object& o) const;
  // The element's state bits (the first 64); 0 when they cannot be read.
  std::uint64_t states_of(const Object& o) const;
  std::vector<std::string> interfaces_of(const Object& o) const;

  // The application's own search below `root` (its Collection): the first
  // element in document order that has every state of `states` and, when
  // given, the role `role`. None when the application offers no search.
  std::optional<std::optional<Object>> search(const Object& root, std::initializer_list<int> states,
                                              std::optional<int> role) const;
  // The same by walking from `root` (itself included) through the showing
  // part of the tree: the first element `wanted` takes, given the element
  // and its states; at most `limit` elements and until `time` has passed.
  std::optional<Object> walk_showing(const Object& root,
                                     const std::function<bool(const Object&, std::uint64_t states)>& wanted,
                                     int limit, std::chrono::milliseconds time) const;

 private:
  explicit Bus(_GDBusConnection* connection) : connection_(connection) {}
  _GDBusConnection* connection_ = nullptr;
};

// The bus, connected on first use and again after it closed. Thread-safe.
class BusSlot {
 public:
  std::shared_ptr<Bus> get();

 private:
  rt::Mutex mutex_;
  std::shared_ptr<Bus> bus_ GUARDED_BY(mutex_);
};

}  // namespace platform::atspi
