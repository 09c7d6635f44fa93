#include "platform/linux/atspi_accessibility.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/logging.hpp"

namespace platform::atspi {

namespace {

constexpr int kCallTimeoutMs = 1500;
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
// A walk of an application that cannot search itself stops after this many elements.
constexpr int kWalkLimit = 3000;

struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;

struct Object {
  std::string name;
  std::string path;
};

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

Variant call(GDBusConnection* c, const std::string& name, const std::string& path, const char* interface,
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
  auto reply = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
  g_object_unref(session);
  if (!reply) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (address == nullptr || *address == '\0') return std::nullopt;
  return std::string(address);
}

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

}  // namespace

struct AtspiAccessibility::Bus {
  GDBusConnection* connection = nullptr;
  ~Bus() {
    if (connection) g_object_unref(connection);
  }
  bool alive() const { return connection && !g_dbus_connection_is_closed(connection); }
  Variant call(const Object& o, const char* interface, const char* method, GVariant* params,
               const char* reply_type) const {
    return atspi::call(connection, o.name, o.path, interface, method, params, reply_type);
  }
};

namespace {

using Bus = AtspiAccessibility::Bus;

std::uint64_t states_of(const Bus& bus, const Object& o) {
  auto reply = bus.call(o, kAccessible, "GetState", nullptr, "(au)");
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

bool has_state(std::uint64_t states, AtspiStateType state) { return (states >> state) & 1u; }

std::optional<Object> search_focused(const Bus& bus, const Object& app) {
  // One question to the application: its first focused element.
  GVariantBuilder states;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  g_variant_builder_add(&states, "i", static_cast<gint32>(1u << ATSPI_STATE_FOCUSED));
  g_variant_builder_add(&states, "i", 0);
  GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, ATSPI_Collection_MATCH_ALL, nullptr,
                                 ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                                 ATSPI_Collection_MATCH_ALL, FALSE);
  auto reply = bus.call(app, "org.a11y.atspi.Collection", "GetMatches",
                        g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE),
                        "(a(so))");
  if (reply) {
    auto found = objects_of(reply);
    if (!found.empty()) return found.front();
    return std::nullopt;
  }
  // No search on this side: walk the showing part of the tree.
  std::vector<Object> pending{app};
  for (int seen = 0; !pending.empty() && seen < kWalkLimit; ++seen) {
    Object o = std::move(pending.back());
    pending.pop_back();
    const auto states = states_of(bus, o);
    if (has_state(states, ATSPI_STATE_FOCUSED)) return o;
    if (seen > 0 && !has_state(states, ATSPI_STATE_SHOWING)) continue;
    auto children = objects_of(bus.call(o, kAccessible, "GetChildren", nullptr, "(a(so))"));
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(std::move(*it));
  }
  return std::nullopt;
}

class AtspiTextElement final : public TextElement {
 public:
  AtspiTextElement(std::shared_ptr<Bus> bus, Object object) : bus_(std::move(bus)), object_(std::move(object)) {
    if (auto reply = bus_->call(object_, kAccessible, "GetRole", nullptr, "(u)")) {
      guint32 role = 0;
      g_variant_get(reply.get(), "(u)", &role);
      role_ = role;
    }
    if (auto reply = bus_->call(object_, kAccessible, "GetInterfaces", nullptr, "(as)")) {
      GVariantIter* iter = nullptr;
      g_variant_get(reply.get(), "(as)", &iter);
      const gchar* name = nullptr;
      while (g_variant_iter_loop(iter, "&s", &name)) {
        text_ = text_ || std::string_view(name) == kText;
        editable_ = editable_ || std::string_view(name) == kEditableText;
      }
      g_variant_iter_free(iter);
    }
  }

  std::optional<std::string> string_attribute(std::string_view name) override {
    if (name == kAttrRole) return role_name();
    // A password field's text is the user's secret.
    if (!text_ || role_ == ATSPI_ROLE_PASSWORD_TEXT) return std::nullopt;
    if (name == kAttrValue) return text(0, -1);
    if (name == kAttrSelectedText) {
      auto range = selection();
      if (!range) return std::string();
      return text(range->first, range->second);
    }
    return std::nullopt;
  }

  std::optional<std::int64_t> selected_range_location() override {
    if (!text_) return std::nullopt;
    if (auto range = selection()) return range->first;
    return caret();
  }

  std::optional<bool> is_settable(std::string_view name) override {
    if (name != kAttrValue && name != kAttrSelectedText) return false;
    return editable_ && has_state(states_of(*bus_, object_), ATSPI_STATE_EDITABLE);
  }

  std::optional<std::vector<std::string>> attribute_names() override {
    std::vector<std::string> names{std::string(kAttrRole)};
    if (text_) {
      names.emplace_back(kAttrValue);
      names.emplace_back(kAttrSelectedText);
      names.emplace_back("AXSelectedTextRange");
    }
    return names;
  }

  int set_string_attribute(std::string_view name, std::string_view value) override {
    if (!editable_) return kErrorAttributeUnsupported;
    const std::string text(value);
    if (name == kAttrValue) {
      auto reply = bus_->call(object_, kEditableText, "SetTextContents", g_variant_new("(s)", text.c_str()), "(b)");
      return succeeded(reply) ? 0 : kErrorCannotComplete;
    }
    if (name != kAttrSelectedText) return kErrorAttributeUnsupported;
    // Replacing the selection, or inserting at the caret when none.
    std::int32_t at = 0;
    if (auto range = selection()) {
      auto deleted = bus_->call(object_, kEditableText, "DeleteText", g_variant_new("(ii)", range->first, range->second),
                                "(b)");
      if (!succeeded(deleted)) return kErrorCannotComplete;
      at = range->first;
    } else {
      at = caret().value_or(0);
    }
    auto inserted = bus_->call(object_, kEditableText, "InsertText",
                               g_variant_new("(isi)", at, text.c_str(), static_cast<gint32>(text.size())), "(b)");
    return succeeded(inserted) ? 0 : kErrorCannotComplete;
  }

 private:
  static bool succeeded(const Variant& reply) {
    if (!reply) return false;
    gboolean ok = FALSE;
    g_variant_get(reply.get(), "(b)", &ok);
    return ok;
  }

  std::optional<std::string> text(std::int32_t start, std::int32_t end) {
    auto reply = bus_->call(object_, kText, "GetText", g_variant_new("(ii)", start, end), "(s)");
    if (!reply) return std::nullopt;
    const gchar* s = nullptr;
    g_variant_get(reply.get(), "(&s)", &s);
    return std::string(s ? s : "");
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> selection() {
    auto count = bus_->call(object_, kText, "GetNSelections", nullptr, "(i)");
    if (!count) return std::nullopt;
    gint32 n = 0;
    g_variant_get(count.get(), "(i)", &n);
    if (n <= 0) return std::nullopt;
    auto range = bus_->call(object_, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)");
    if (!range) return std::nullopt;
    gint32 start = 0, end = 0;
    g_variant_get(range.get(), "(ii)", &start, &end);
    if (end <= start) return std::nullopt;
    return std::make_pair(start, end);
  }

  std::optional<std::int32_t> caret() {
    auto reply = bus_->call(object_, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", kText, "CaretOffset"), "(v)");
    if (!reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    Variant value(inner);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
    return g_variant_get_int32(value.get());
  }

  std::string role_name() const {
    switch (role_) {
      case ATSPI_ROLE_ENTRY: return "AXTextField";
      case ATSPI_ROLE_PASSWORD_TEXT: return "AXSecureTextField";
      case ATSPI_ROLE_TEXT:
        // GTK 3 entries are text of one line.
        return has_state(states_of(*bus_, object_), ATSPI_STATE_SINGLE_LINE) ? "AXTextField" : "AXTextArea";
      case ATSPI_ROLE_PARAGRAPH: case ATSPI_ROLE_DOCUMENT_TEXT: case ATSPI_ROLE_TERMINAL:
        return "AXTextArea";
      case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
      default: return "AXUnknown";
    }
  }

  std::shared_ptr<Bus> bus_;
  Object object_;
  guint32 role_ = ATSPI_ROLE_INVALID;
  bool text_ = false;
  bool editable_ = false;
};

}  // namespace

AtspiAccessibility::AtspiAccessibility(std::function<std::optional<std::uint32_t>()> focused_pid)
    : focused_pid_(std::move(focused_pid)) {}

AtspiAccessibility::~AtspiAccessibility() = default;

std::shared_ptr<AtspiAccessibility::Bus> AtspiAccessibility::bus() {
  std::lock_guard lock(mutex_);
  if (bus_ && bus_->alive()) return bus_;
  bus_.reset();
  auto address = a11y_bus_address();
  if (!address) return nullptr;
  auto bus = std::make_shared<Bus>();
  bus->connection = connect_to(*address);
  if (!bus->connection) return nullptr;
  bus_ = bus;
  return bus_;
}

bool AtspiAccessibility::system_wide_available() { return bus() != nullptr; }

std::expected<std::shared_ptr<TextElement>, int> AtspiAccessibility::focused_element() {
  auto b = bus();
  if (!b) return std::unexpected(kErrorCannotComplete);
  auto apps_reply = b->call({kRegistry, kRootPath}, kAccessible, "GetChildren", nullptr, "(a(so))");
  if (!apps_reply) return std::unexpected(kErrorCannotComplete);
  auto apps = objects_of(apps_reply);
  if (auto pid = focused_pid_ ? focused_pid_() : std::nullopt) {
    std::erase_if(apps, [&](const Object& app) {
      auto reply = atspi::call(b->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                               g_variant_new("(s)", app.name.c_str()), "(u)");
      guint32 app_pid = 0;
      if (reply) g_variant_get(reply.get(), "(u)", &app_pid);
      return app_pid != *pid;
    });
  }
  for (const auto& app : apps) {
    if (auto focused = search_focused(*b, {app.name, kRootPath})) {
      return std::make_shared<AtspiTextElement>(b, std::move(*focused));
    }
  }
  // The query worked; nothing accessible has the focus.
  return std::shared_ptr<TextElement>();
}

}  // namespace platform::atspi
