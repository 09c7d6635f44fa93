#include "platform/linux/atspi_accessibility.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <string>
#include <vector>

namespace platform::atspi {

namespace {

constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
// A walk of an application that cannot search itself stops after this many
// elements, and in any case once its time is up.
constexpr int kWalkLimit = 3000;
constexpr std::chrono::seconds kWalkTime{3};

// The first focused element of an application: its own search, else a
// walk of the showing part of its tree.
std::optional<Object> search_focused(const Bus& bus, const Object& app) {
  if (auto found = bus.search(app, {ATSPI_STATE_FOCUSED}, std::nullopt)) return *found;
  return bus.walk_showing(
      app, [](const Object&, std::uint64_t states) { return has_state(states, ATSPI_STATE_FOCUSED); }, kWalkLimit,
      kWalkTime);
}

class AtspiTextElement final : public TextElement {
 public:
  AtspiTextElement(std::shared_ptr<Bus> bus, Object object) : bus_(std::move(bus)), object_(std::move(object)) {
    role_ = bus_->role_of(object_).value_or(ATSPI_ROLE_INVALID);
    for (const auto& name : bus_->interfaces_of(object_)) {
      text_ = text_ || name == kText;
      editable_ = editable_ || name == kEditableText;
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
    return editable_ && has_state(bus_->states_of(object_), ATSPI_STATE_EDITABLE);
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
        return has_state(bus_->states_of(object_), ATSPI_STATE_SINGLE_LINE) ? "AXTextField" : "AXTextArea";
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

bool AtspiAccessibility::system_wide_available() { return bus_.get() != nullptr; }

std::expected<std::shared_ptr<TextElement>, int> AtspiAccessibility::focused_element() {
  auto b = bus_.get();
  if (!b) return std::unexpected(kErrorCannotComplete);
  auto apps_reply = b->call({kRegistry, kRootPath}, kAccessible, "GetChildren", nullptr, "(a(so))");
  if (!apps_reply) return std::unexpected(kErrorCannotComplete);
  auto apps = objects_of(apps_reply);
  if (auto pid = focused_pid_ ? focused_pid_() : std::nullopt) {
    std::erase_if(apps, [&](const Object& app) { return b->pid_of(app).value_or(0) != *pid; });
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
