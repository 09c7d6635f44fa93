#include "base/localized.hpp"

#include <algorithm>
#include <vector>

#include "base/unicode_text.hpp"

namespace localized {

bool has_cjk(std::string_view text) {
  for (char32_t c : unicode_text::decode_utf8(text)) {
    if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)) return true;
  }
  return false;
}

namespace {

// "auth" stands for the member service's sign-in ("auth expired"); inside
// "unauthorized", "authorization" or "authentication" it is a service
// rejecting its key (HTTP 401), which must not send the user to sign in.
bool contains_keyword(std::string_view lowered, std::string_view keyword) {
  if (keyword != "auth") return lowered.find(keyword) != std::string_view::npos;
  for (auto at = lowered.find(keyword); at != std::string_view::npos; at = lowered.find(keyword, at + 1)) {
    auto rest = lowered.substr(at);
    if (!rest.starts_with("author") && !rest.starts_with("authent")) return true;
  }
  return false;
}

}  // namespace

std::string localize_error_message(std::string_view raw, std::string_view fallback) {
  std::string_view text = unicode_text::trim(raw);
  if (text.empty()) return std::string(fallback);
  if (!has_cjk(text)) return std::string(text);
  for (std::string_view prefix : {"AUTH_EXPIRED:", "MEMBER_ERROR:", "QUOTA_EXCEEDED:"}) {
    if (text.size() > 12 && text.starts_with(prefix)) {
      std::string joined = std::string(prefix) + " " + localize_error_message(text.substr(prefix.size()), fallback);
      return std::string(unicode_text::trim(joined));
    }
  }
  struct Group {
    std::vector<std::string_view> exact;    // sought in the text as it is
    std::vector<std::string_view> lowered;  // sought in the lower-cased text
    std::string_view message;
  };
  static const std::vector<Group> kGroups{
      // The network layer's own sentences for a proxy that refused its
      // tunnel: the proxy's, not a refusal of the user's key or access.
      {{"代理服务器要求身份验证"}, {}, edition::text("代理服务器要求身份验证，请检查代理设置中的用户名和密码", "The proxy asks for its user name and password. Check them in your proxy settings")},
      {{"代理服务器拒绝了连接"}, {}, edition::text("代理服务器拒绝了连接，请检查代理设置", "The proxy refused the connection. Check your proxy settings")},
      {{"未登录", "登录", "会员"}, {"auth"}, edition::text("请登录并确认会员有效", "Please sign in and make sure your membership is active")},
      {{"API Key", "api key", "请先配置", "未配置", "密钥"}, {}, edition::text("API Key 或凭据配置不正确", "API key or credentials are not configured correctly")},
      {{"超时"}, {"timeout", "timed out"}, edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again")},
      {{"额度", "积分"}, {"quota", "rate limit"}, edition::text("已达用量上限，请查看用量或套餐", "Usage limit reached. Check your usage or plan")},
      {{"权限", "拒绝", "鉴权", "认证"}, {"forbidden", "unauthorized", "permission"},
       edition::text("没有权限，请检查凭据和访问权限", "Permission denied. Check your credentials and access")},
      {{"网络", "连接", "域名", "代理"}, {"websocket", "connect", "dns", "proxy"},
       edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again")},
      {{"未返回有效文本", "没有收到有效音频", "重新录音"}, {}, edition::text("没有识别到有效语音，请重试", "No valid speech was recognized. Please try again")},
      {{"发送"}, {}, edition::text("数据发送失败，请重试", "Failed to send data. Please try again")},
      {{"解析", "JSON", "响应", "格式"}, {}, edition::text("无法读取服务器响应，请重试", "Failed to read the server response. Please try again")},
      {{"模型"}, {}, edition::text("模型配置无效，请检查模型设置", "Model configuration is invalid. Check the model settings")},
  };
  std::string lowered = unicode_text::ascii_lower(text);
  for (const auto& g : kGroups) {
    for (auto k : g.exact) {
      if (text.find(k) != std::string_view::npos) return std::string(g.message);
    }
    for (auto k : g.lowered) {
      if (contains_keyword(lowered, k)) return std::string(g.message);
    }
  }
  // Many callers hold only an English fallback; a Chinese user reads the
  // Chinese text itself rather than that.
  if (edition::kChinese && !has_cjk(fallback)) return std::string(text);
  return std::string(fallback);
}

std::string localize_asr_error_message(std::string_view raw) { return localize_error_message(raw, kAsrFailedFallback); }

std::string simplify_asr_error(std::string_view raw) {
  if (has_cjk(raw)) return localize_asr_error_message(raw);
  struct Row {
    std::vector<std::string_view> any;
    std::string_view message;
  };
  static const std::vector<Row> kRows{
      {{"Internal server error"}, edition::text("服务器错误，请稍后重试", "Server error. Please try again later")},
      {{"timeout", "Timeout"}, edition::text("连接超时，请检查网络", "Connection timed out. Check your network")},
      {{"Unauthorized", "401"}, edition::text("API Key 无效", "Invalid API key")},
      {{"403"}, edition::text("没有权限", "Permission denied")},
      {{"connection refused", "Connection refused"}, edition::text("无法连接服务器", "Could not connect to the server")},
      {{"DNS", "resolve"}, edition::text("域名解析失败，请检查网络", "DNS resolution failed. Check your network")},
      {{"10053", "10054", "connection aborted", "Connection reset"},
       edition::text("连接中断，请检查网络后重试", "Connection interrupted. Check your network and try again")},
      // The transport's decoding failure is how the service answers a bad token.
      {{"UTF-8 encoding error"}, edition::text("鉴权失败，请检查 App ID 和 Access Token", "Authentication failed. Check your App ID and access token")},
  };
  for (const auto& row : kRows) {
    for (auto k : row.any) {
      if (raw.find(k) != std::string_view::npos) return std::string(row.message);
    }
  }
  return std::string(raw);
}

}  // namespace localized
