#include "platform/linux/atspi_bus.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

namespace platform::atspi {

namespace {

constexpr int kCallTimeoutMs = 1500;

std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    auto socket = std::filesystem::path(runtime) / "bus";
    std::error_code ec;
    if (std::filesystem::exists(socket, ec)) return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

GDBusConnection* connect_to(const std::string& address) {
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (error) g_error_free(error);
  return c;
}

Variant call_on(GDBusConnection* c, const std::string& name, const std::string& path, const char* interface,
                const char* method, GVariant* params, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), interface, method, params,
                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                  kCallTimeoutMs, nullptr, &error);
  if (error) g_error_free(error);
  return Variant(reply);
}

std::optional<std::string> a11y_bus_address() {
  if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a) return std::string(a);
  auto session_address = session_bus_address();
  if (!session_address) return std::nullopt;
  GDBusConnection* session = connect_to(*session_address);
  if (!session) return std::nullopt;
  auto reply = call_on(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
  g_object_unref(session);
  if (!reply) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (address == nullptr || *address == '\0') return std::nullopt;
  return std::string(address);
}

}  // namespace

void VariantFree::operator()(GVariant* v) const { g_variant_unref(v); }

std::vector<Object> objects_of(const Variant& reply) {
  std::vector<Object> out;
  if (!reply) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(a(so))", &iter);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_loop(iter, "(&s&o)", &name, &path)) out.push_back({name, path});
  g_variant_iter_free(iter);
  return out;
}

bool has_state(std::uint64_t states, int state) { return state >= 0 && state < 64 && ((states >> state) & 1u); }

Bus::~Bus() {
  if (connection_) g_object_unref(connection_);
}

std::shared_ptr<Bus> Bus::connect() {
  auto address = a11y_bus_address();
  if (!address) return nullptr;
  GDBusConnection* c = connect_to(*address);
  if (!c) return nullptr;
  return std::shared_ptr<Bus>(new Bus(c));
}

bool Bus::alive() const { return connection_ && !g_dbus_connection_is_closed(connection_); }

Variant Bus::call(const Object& o, const char* interface, const char* method, GVariant* params,
                  const char* reply_type) const {
  return call_on(connection_, o.name, o.path, interface, method, params, reply_type);
}

std::vector<Object> Bus::applications() const {
  return objects_of(call({kRegistry, kRootPath}, kAccessible, "GetChildren", nullptr, "(a(so))"));
}

std::optional<std::uint32_t> Bus::pid_of(const Object& application) const {
  auto reply = call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", g_variant_new("(s)", application.name.c_str()), "(u)");
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return pid;
}

std::vector<Object> Bus::children_of(const Object& o) const {
  return objects_of(call(o, kAccessible, "GetChildren", nullptr, "(a(so))"));
}

std::optional<std::uint32_t> Bus::role_of(const Object& o) const {
  auto reply = call(o, kAccessible, "GetRole", nullptr, "(u)");
  if (!reply) return std::nullopt;
  guint32 role = 0;
  g_variant_get(reply.get(), "(u)", &role);
  return role;
}

std::optional<std::string> Bus::name_of(const Object& o) const {
  auto reply = call(o, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kAccessible, "Name"), "(v)");
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  Variant value(inner);
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(value.get(), nullptr));
}

std::uint64_t Bus::states_of(const Object& o) const {
  auto reply = call(o, kAccessible, "GetState", nullptr, "(au)");
  if (!reply) return 0;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(au)", &iter);
  std::uint64_t bits = 0;
  guint32 word = 0;
  int index = 0;
  while (g_variant_iter_loop(iter, "u", &word)) {
    if (index < 2) bits |= static_cast<std::uint64_t>(word) << (32 * index);
    ++index;
  }
  g_variant_iter_free(iter);
  return bits;
}

std::vector<std::string> Bus::interfaces_of(const Object& o) const {
  std::vector<std::string> out;
  auto reply = call(o, kAccessible, "GetInterfaces", nullptr, "(as)");
  if (!reply) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_loop(iter, "&s", &name)) out.emplace_back(name);
  g_variant_iter_free(iter);
  return out;
}

std::optional<std::optional<Object>> Bus::search(const Object& root, std::initializer_list<int> states,
                                                 std::optional<int> role) const {
  // Bit sets of 32-bit words: two for the states, four for the roles.
  auto bits = [](std::initializer_list<int> numbers, int words) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("ai"));
    for (int word = 0; word < words; ++word) {
      guint32 value = 0;
      for (int n : numbers) {
        if (n >= 32 * word && n < 32 * (word + 1)) value |= 1u << (n - 32 * word);
      }
      g_variant_builder_add(&builder, "i", static_cast<gint32>(value));
    }
    return g_variant_builder_end(&builder);
  };
  GVariant* rule = g_variant_new("(@aiia{ss}i@aiiasib)", bits(states, 2), ATSPI_Collection_MATCH_ALL, nullptr,
                                 ATSPI_Collection_MATCH_ALL, role ? bits({*role}, 4) : bits({}, 0),
                                 role ? ATSPI_Collection_MATCH_ANY : ATSPI_Collection_MATCH_ALL, nullptr,
                                 ATSPI_Collection_MATCH_ALL, FALSE);
  auto reply = call(root, "org.a11y.atspi.Collection", "GetMatches",
                    g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE),
                    "(a(so))");
  if (!reply) return std::nullopt;
  auto found = objects_of(reply);
  if (found.empty()) return std::optional<Object>();
  return std::optional<Object>(std::move(found.front()));
}

std::optional<Object> Bus::walk_showing(const Object& root,
                                        const std::function<bool(const Object&, std::uint64_t states)>& wanted,
                                        int limit, std::chrono::milliseconds time) const {
  const auto until = std::chrono::steady_clock::now() + time;
  std::vector<Object> pending{root};
  for (int seen = 0; !pending.empty() && seen < limit && std::chrono::steady_clock::now() < until; ++seen) {
    Object o = std::move(pending.back());
    pending.pop_back();
    const auto states = states_of(o);
    if (wanted(o, states)) return o;
    if (seen > 0 && !has_state(states, ATSPI_STATE_SHOWING)) continue;
    auto children = children_of(o);
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(std::move(*it));
  }
  return std::nullopt;
}

std::shared_ptr<Bus> BusSlot::get() {
  rt::MutexLock lock(mutex_);
  if (bus_ && bus_->alive()) return bus_;
  bus_ = Bus::connect();
  return bus_;
}

}  // namespace platform::atspi
