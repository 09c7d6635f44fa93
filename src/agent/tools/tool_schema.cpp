#include "agent/tools/tool_schema.hpp"

namespace agent::tools::tool_schema {

types::ToolResult success(std::string title, std::string output) {
  constexpr std::size_t kPreviewLines = 12;
  std::string preview;
  std::size_t start = 0;
  for (std::size_t line = 0; line < kPreviewLines && start < output.size(); ++line) {
    std::size_t end = output.find('\n', start);
    std::size_t stop = end == std::string::npos ? output.size() : end;
    std::size_t cut = stop > start && output[stop - 1] == '\r' ? stop - 1 : stop;
    if (line > 0) preview += '\n';
    preview.append(output, start, cut - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  types::ToolResult result;
  result.title = std::move(title);
  result.output = std::move(output);
  result.preview = std::move(preview);
  return result;
}

}  // namespace agent::tools::tool_schema
