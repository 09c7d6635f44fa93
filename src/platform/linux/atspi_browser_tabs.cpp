#include "platform/linux/atspi_browser_tabs.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <chrono>

namespace platform::atspi {

namespace {

constexpr const char* kDocument = "org.a11y.atspi.Document";
// A browser's window holds a few hundred elements; a walk stops well past
// that, and in any case once its time is up (each call has its own limit).
constexpr int kWalkLimit = 5000;
constexpr std::chrono::seconds kWalkTime{3};

constexpr std::string_view kNoBus = "the desktop's accessibility bus is not running";
constexpr std::string_view kNotOnBus =
    "the browser is not on the desktop's accessibility bus (its accessibility support is off)";
constexpr std::string_view kNoWindow = "the browser's window is not on the accessibility bus";
constexpr std::string_view kNoPage = "the browser shows no page in that window";
constexpr std::string_view kNoAddress = "the browser does not tell the page's address";
constexpr std::string_view kNoTitle = "the browser does not tell the page's title";

std::optional<Object> application_of(const Bus& bus, std::uint32_t pid) {
  for (const auto& app : bus.applications()) {
    if (bus.pid_of(app) == pid) return app;
  }
  return std::nullopt;
}

// The frame of the window in front: the one titled like it, else the active
// one, else the only one.
std::optional<Object> frame_of(const Bus& bus, const Object& app, const config::FocusInfo& focus) {
  std::vector<Object> frames;
  for (auto& child : bus.children_of(app)) {
    auto role = bus.role_of(child);
    if (role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW) frames.push_back(std::move(child));
  }
  if (focus.window_title && !focus.window_title->empty()) {
    for (const auto& f : frames) {
      if (bus.name_of(f) == focus.window_title) return f;
    }
  }
  for (const auto& f : frames) {
    if (has_state(bus.states_of(f), ATSPI_STATE_ACTIVE)) return f;
  }
  if (frames.size() == 1) return frames.front();
  return std::nullopt;
}

// The first web document showing in the frame, in document order (so a page
// comes before the frames inside it): the browser's own search, else a walk.
std::optional<Object> document_of(const Bus& bus, const Object& frame) {
  if (auto found = bus.search(frame, {ATSPI_STATE_SHOWING}, ATSPI_ROLE_DOCUMENT_WEB)) return *found;
  return bus.walk_showing(
      frame,
      [&bus](const Object& o, std::uint64_t states) {
        return has_state(states, ATSPI_STATE_SHOWING) && bus.role_of(o) == ATSPI_ROLE_DOCUMENT_WEB;
      },
      kWalkLimit, kWalkTime);
}

std::string document_attribute(const Bus& bus, const Object& document, const char* name) {
  auto reply = bus.call(document, kDocument, "GetAttributeValue", g_variant_new("(s)", name), "(s)");
  if (!reply) return {};
  const gchar* value = nullptr;
  g_variant_get(reply.get(), "(&s)", &value);
  return value ? std::string(value) : std::string();
}

}  // namespace

Result<std::string> AtspiBrowserTabs::front_tab(const config::FocusInfo& focus, Field field) {
  auto bus = bus_.get();
  if (!bus) return fail(std::string(kNoBus));
  if (!focus.app_pid || *focus.app_pid == 0) return fail(std::string(kNotOnBus));
  auto app = application_of(*bus, static_cast<std::uint32_t>(*focus.app_pid));
  if (!app) return fail(std::string(kNotOnBus));
  auto frame = frame_of(*bus, *app, focus);
  if (!frame) return fail(std::string(kNoWindow));
  auto document = document_of(*bus, *frame);
  if (!document) return fail(std::string(kNoPage));
  if (field == Field::Address) {
    for (const char* name : {"URI", "DocURL"}) {
      if (auto value = document_attribute(*bus, *document, name); !value.empty()) return value;
    }
    return fail(std::string(kNoAddress));
  }
  if (auto title = document_attribute(*bus, *document, "Title"); !title.empty()) return title;
  if (auto name = bus->name_of(*document); name && !name->empty()) return *name;
  return fail(std::string(kNoTitle));
}

}  // namespace platform::atspi
