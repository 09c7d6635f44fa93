#include "total_recall/capture_rules.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <optional>

#include "base/unicode_text.hpp"

namespace total_recall::capture {
namespace {

struct BuiltInApp {
  std::string_view id;
  std::vector<std::string_view> names;
  std::vector<std::string_view> bundles;
  // The desktop's executables and window classes (Linux clients included).
  std::vector<std::string_view> executables;
};

const std::vector<BuiltInApp>& built_in_apps() {
  static const std::vector<BuiltInApp> apps = {
      {"wechat",
       {"wechat", "weixin", "微信"},
       {"tencent.xinwechat", "tencent.wechat", "tencent.xwechat"},
       {"wechat.exe", "weixin.exe", "\\tencent\\xwechat\\", "/wechat", "/weixin"}},
      {"wecom", {"企业微信", "wecom", "wework"}, {"tencent.wework", "tencent.wecom"}, {"wxwork", "wecom", "wework"}},
      {"feishu", {"飞书", "lark", "feishu"}, {"lark", "feishu", "bytedance.ee"}, {"lark", "feishu"}},
      {"dingtalk",
       {"钉钉", "dingtalk", "dingding"},
       {"alibaba.dingtalk", "dingtalkmac", "com.dingtalk", "alibabainc.dingtalk"},
       {"dingtalk"}},
  };
  return apps;
}

struct Lowered {
  std::string name, bundle, executable;
};

Lowered lowered(const config::FocusInfo& focus) {
  // On this desktop the window class is what a bundle id is elsewhere.
  const std::optional<std::string>& bundle = focus.app_bundle_id ? focus.app_bundle_id : focus.window_class;
  return {unicode_lower(focus.app_name), unicode_lower(bundle.value_or("")),
          unicode_lower(focus.app_executable.value_or(""))};
}

bool any_in(const std::string& haystack, const std::vector<std::string_view>& needles) {
  for (auto n : needles) {
    if (haystack.find(n) != std::string::npos) return true;
  }
  return false;
}

bool matches_built_in(const Lowered& f, const BuiltInApp& app) {
  return any_in(f.name, app.names) || any_in(f.bundle, app.bundles) || any_in(f.executable, app.executables);
}

std::optional<std::string> custom_value(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return unicode_lower(unicode_text::trim(*v));
}

bool custom_matches(const Lowered& f, const MemoryLearningCustomApp& app) {
  if (auto b = custom_value(app.bundle_id); b && !f.bundle.empty() && *b == f.bundle) return true;
  if (!f.executable.empty()) {
    const std::string& e = f.executable;
    if (auto p = custom_value(app.executable_path); p && *p == e) return true;
    const auto sep = e.find_last_of("/\\");
    const std::string base = sep == std::string::npos ? e : e.substr(sep + 1);
    if (auto b = custom_value(app.executable_basename); b && *b == base) return true;
    if (auto loc = custom_value(app.install_location); loc && !loc->empty()) {
      const auto last = loc->find_last_not_of("/\\");
      if (last != std::string::npos) {
        const std::string prefix = loc->substr(0, last + 1);
        const std::string_view trimmed = unicode_text::trim(e);
        if (trimmed.starts_with(prefix) &&
            (trimmed.size() == prefix.size() || trimmed[prefix.size()] == '/' || trimmed[prefix.size()] == '\\')) {
          return true;
        }
      }
    }
    if (auto n = custom_value(app.package_full_name); n && !n->empty() && e.find(*n) != std::string::npos) return true;
    if (auto n = custom_value(app.package_family_name); n && !n->empty() && e.find(*n) != std::string::npos)
      return true;
  }
  if (auto n = custom_value(app.app_name); n && !f.name.empty() && *n == f.name) return true;
  return false;
}

bool matches_id(const Lowered& f, std::string_view id) {
  const auto& apps = built_in_apps();
  for (const auto& app : apps) {
    if (app.id != id) continue;
    // A WeCom window often says "wechat" too; it is WeCom.
    if (id == "wechat" && matches_built_in(f, apps[1])) return false;
    return matches_built_in(f, app);
  }
  return false;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u32string chars = unicode_text::decode_utf8(text);
  if (!unicode_text::is_valid_utf8(text)) return unicode_text::ascii_lower(text);
  for (char32_t& c : chars) {
    c = utf8 ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8))
             : (c < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c);
  }
  return unicode_text::encode_utf8(chars);
}

bool focus_matches_app(const config::FocusInfo& focus, std::string_view app_id) {
  return matches_id(lowered(focus), app_id);
}

bool is_target_for_enabled_app_rules(const config::FocusInfo& focus, const std::vector<std::string>& enabled_apps,
                                     const std::vector<MemoryLearningCustomApp>& custom_apps) {
  if (enabled_apps.empty()) return false;
  const Lowered f = lowered(focus);
  for (const auto& id : enabled_apps) {
    if (matches_id(f, id)) return true;
    if (id.size() >= kCustomPrefix.size() && id.starts_with(kCustomPrefix)) {
      const std::string_view rest = std::string_view(id).substr(kCustomPrefix.size());
      for (const auto& app : custom_apps) {
        if (app.id == rest) {
          if (custom_matches(f, app)) return true;
          break;
        }
      }
    }
  }
  return false;
}

}  // namespace total_recall::capture
