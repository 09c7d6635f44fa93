#include "platform/linux/xdg_app_catalog.hpp"

#include <gio/gdesktopappinfo.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "base/unicode_text.hpp"
#include "platform/linux/desktop_entries.hpp"

namespace platform::xdg_apps {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kIconSize = 64;

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFree>;

NativeJson answer(const json& value) { return {value.dump(-1, ' ', false, json::error_handler_t::replace), std::nullopt}; }

NativeJson no_icon() { return answer({{"icon_data_url", nullptr}}); }

// Letters, digits, ".", "_" and "-" kept, anything else one "-" a character; lower case.
std::string catalogue_id(std::string_view name) {
  std::string out;
  for (char32_t c : unicode_text::decode_utf8(name)) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out.push_back(kept ? static_cast<char>(c) : '-');
  }
  return unicode_text::ascii_lower(out);
}

struct Entry {
  std::string label;
  json object;
};

std::vector<fs::path> entry_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".desktop") files.push_back(it->path());
  }
  // The folder's own order is the file system's; a fixed one makes the first of an id the same every time.
  std::sort(files.begin(), files.end());
  return files;
}

// Where icon themes live, in the order the desktop looks: the user's data folder,
// ~/.icons, the other data folders, then their pixmaps.
std::vector<std::string> icon_search_path() {
  std::vector<std::string> path;
  const auto data_dirs = desktop_entries::application_dirs();
  if (!data_dirs.empty()) path.push_back((data_dirs.front().parent_path() / "icons").string());
  if (const char* home = std::getenv("HOME"); home && *home) path.push_back((fs::path(home) / ".icons").string());
  for (std::size_t i = 1; i < data_dirs.size(); ++i) path.push_back((data_dirs[i].parent_path() / "icons").string());
  for (std::size_t i = 1; i < data_dirs.size(); ++i) path.push_back((data_dirs[i].parent_path() / "pixmaps").string());
  return path;
}

// The page names the path: it is opened without waiting (a FIFO would hold a
// pool worker forever) and judged on the descriptor, and what is parsed is
// what was read from it, never the name opened again.
constexpr std::size_t kMaxEntryBytes = 1 << 20;
constexpr std::size_t kSniffBytes = 4096;

Ref<GIcon> icon_of(const std::string& path) {
  fs_util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return nullptr;
  if (S_ISDIR(st.st_mode)) return Ref<GIcon>(g_content_type_get_icon("inode/directory"));
  if (!S_ISREG(st.st_mode)) return nullptr;
  const bool entry = path.size() > 8 && path.ends_with(".desktop");
  std::string bytes;
  if (entry) {
    auto read = fs_util::read_all(fd.get(), kMaxEntryBytes);
    if (!read) return nullptr;
    bytes = std::move(*read);
  } else {
    // Only the start of an image is needed to tell its kind.
    bytes.resize(kSniffBytes);
    const ssize_t got = ::pread(fd.get(), bytes.data(), bytes.size(), 0);
    if (got < 0) return nullptr;
    bytes.resize(static_cast<std::size_t>(got));
  }
  if (entry) {
    std::unique_ptr<GKeyFile, decltype(&g_key_file_unref)> keys(g_key_file_new(), &g_key_file_unref);
    if (g_key_file_load_from_data(keys.get(), bytes.data(), bytes.size(), G_KEY_FILE_NONE, nullptr)) {
      Ref<GDesktopAppInfo> info(g_desktop_app_info_new_from_keyfile(keys.get()));
      if (info) {
        if (GIcon* icon = g_app_info_get_icon(G_APP_INFO(info.get()))) return Ref<GIcon>(G_ICON(g_object_ref(icon)));
      }
    }
  }
  gboolean uncertain = FALSE;
  GString_ type(g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                     &uncertain));
  return type ? Ref<GIcon>(g_content_type_get_icon(type.get())) : nullptr;
}

// The icon on a transparent square of kIconSize, scaled to fit and centred.
Ref<GdkPixbuf> on_square(Ref<GdkPixbuf> pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf.get()), h = gdk_pixbuf_get_height(pixbuf.get());
  if (w == kIconSize && h == kIconSize && gdk_pixbuf_get_has_alpha(pixbuf.get())) return pixbuf;
  Ref<GdkPixbuf> square(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize));
  if (!square || w <= 0 || h <= 0) return nullptr;
  gdk_pixbuf_fill(square.get(), 0);
  const double scale = std::min(static_cast<double>(kIconSize) / w, static_cast<double>(kIconSize) / h);
  const int sw = std::max(1, static_cast<int>(w * scale)), sh = std::max(1, static_cast<int>(h * scale));
  const int ox = (kIconSize - sw) / 2, oy = (kIconSize - sh) / 2;
  gdk_pixbuf_composite(pixbuf.get(), square.get(), ox, oy, sw, sh, ox, oy, scale, scale, GDK_INTERP_HYPER, 255);
  return square;
}

}  // namespace

NativeJson installed_apps_json() {
  std::set<std::string> seen;
  std::vector<Entry> entries;
  for (const auto& dir : desktop_entries::application_dirs()) {
    for (const auto& file : entry_files(dir)) {
      const std::string stem = file.stem().string();
      const std::string id = catalogue_id(stem);
      if (id.empty() || seen.contains(id)) continue;
      Ref<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(file.c_str()));
      if (!info) continue;  // not an application, or its TryExec program is missing
      seen.insert(id);
      GAppInfo* app = G_APP_INFO(info.get());
      if (g_desktop_app_info_get_is_hidden(info.get()) || !g_app_info_should_show(app)) continue;
      const char* name = g_app_info_get_name(app);
      json object = {{"id", id}, {"label", name && *name ? name : "Unknown"}, {"platform", "linux"}};
      object["app_name"] = name && *name ? json(name) : json(nullptr);
      object["bundle_id"] = stem;
      object["executable_path"] = nullptr;
      object["executable_basename"] = nullptr;
      if (const char* exec = g_app_info_get_executable(app); exec && *exec) {
        GString_ found(g_find_program_in_path(exec));
        const std::string path = found ? found.get() : exec;
        object["executable_path"] = path;
        object["executable_basename"] = fs::path(path).filename().string();
      }
      object["bundle_path"] = fs::absolute(file).string();
      entries.push_back({object["label"].get<std::string>(), std::move(object)});
    }
  }
  // By label as the user's language sorts, letter case aside.
  std::vector<std::pair<GString_, std::size_t>> keys;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    GString_ folded(g_utf8_casefold(entries[i].label.c_str(), -1));
    keys.emplace_back(GString_(g_utf8_collate_key(folded.get(), -1)), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return std::strcmp(a.first.get(), b.first.get()) < 0; });
  json list = json::array();
  for (const auto& key : keys) list.push_back(std::move(entries[key.second].object));
  return answer(list);
}

NativeJson icon_data_url_json(std::string_view path, const std::string& theme_name) {
  if (path.empty()) return no_icon();
  Ref<GIcon> icon = icon_of(std::string(path));
  if (!icon) return no_icon();
  // A theme of our own for this call: the toolkit's shared one belongs to the main thread.
  Ref<GtkIconTheme> theme(gtk_icon_theme_new());
  const auto search = icon_search_path();
  std::vector<const gchar*> dirs;
  for (const auto& dir : search) dirs.push_back(dir.c_str());
  gtk_icon_theme_set_search_path(theme.get(), dirs.data(), static_cast<gint>(dirs.size()));
  if (!theme_name.empty()) gtk_icon_theme_set_custom_theme(theme.get(), theme_name.c_str());
  Ref<GtkIconInfo> found(gtk_icon_theme_lookup_by_gicon(theme.get(), icon.get(), kIconSize, GTK_ICON_LOOKUP_FORCE_SIZE));
  if (!found) return no_icon();
  Ref<GdkPixbuf> pixbuf(gtk_icon_info_load_icon(found.get(), nullptr));
  if (!pixbuf) return no_icon();
  pixbuf = on_square(std::move(pixbuf));
  if (!pixbuf) return no_icon();
  gchar* png = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &size, "png", nullptr, nullptr) || size == 0) {
    g_free(png);
    return no_icon();
  }
  std::string data_url = "data:image/png;base64," + digest::base64(std::string_view(png, size));
  g_free(png);
  return answer({{"icon_data_url", std::move(data_url)}});
}

}  // namespace platform::xdg_apps
