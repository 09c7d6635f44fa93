#include "agent/tools/open_url.hpp"

#include <nlohmann/json.hpp>

#include "agent/approval.hpp"
#include "agent/tools/tool_host.hpp"
#include "agent/tools/tool_text.hpp"
#include "agent/url_provenance.hpp"
#include "agent/url_utils.hpp"
#include "platform/opener.hpp"

namespace agent::tools::open_url {

types::ToolDefinition OpenUrlTool::definition() const {
  return {"open_url",
          "Open a URL in the system's default browser. Only HTTPS URLs are allowed (HTTP permitted for localhost "
          "only). Private/internal IPs are blocked for security.",
          parameters_schema({{"url", types::ToolParameterSchema::string("URL to open in the default browser (HTTPS only)")}},
                            {"url"})};
}

std::optional<types::OutsideAction> OpenUrlTool::outside_action(const nlohmann::json& arguments,
                                                                const types::ToolContext& context) const {
  auto url = string_argument(arguments, "url");
  if (!url || !url_utils::validate_url(*url)) return std::nullopt;
  return approval::request_action(context, {"OPEN", *url, {}, std::nullopt});
}

Result<types::ToolResult> OpenUrlTool::execute(nlohmann::json arguments, const types::ToolContext& context,
                                               std::stop_token) const {
  auto url = string_argument(arguments, "url");
  if (!url) return std::unexpected(missing_parameter("url"));
  auto* host = context.app.tools.get();
  // The browser reads the host as it will connect to it (a final dot, a
  // zone, a name that resolves to a private address): checked as the web
  // tools check theirs, over every address the name resolves to.
  if (auto valid = url_utils::validate_url(*url); !valid) return std::unexpected(valid.error());
  // Opened as it was judged and shown: the host in its normal spelling.
  auto resolved = url_utils::validate_url_resolved(
      url_provenance::normal_or_same(*url), host && host->resolve_host ? host->resolve_host : url_utils::system_resolver());
  if (!resolved) return std::unexpected(resolved.error());
  const std::string* checked = &resolved->url;
  if (!host || !host->opener) return std::unexpected(std::string("Failed to open URL: no browser opener is available"));
  if (auto opened = host->opener->open(*checked); !opened)
    return std::unexpected("Failed to open URL: " + opened.error());
  types::ToolResult result;
  result.title = "open_url: " + truncate_bytes(*checked, 60);
  result.output = "Opened in browser: " + *checked;
  result.preview = "Opened: " + truncate_bytes(*checked, 50);
  return result;
}

}  // namespace agent::tools::open_url
