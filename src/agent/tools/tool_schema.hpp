#pragma once
// Argument schemas and plain results of the memory and recall tools: an
// object schema without a description of its own whose "required" is always
// written, and a result whose preview is the output's first 12 lines.
#include <map>
#include <string>
#include <vector>

#include "agent/types.hpp"

namespace agent::tools::tool_schema {

inline types::ToolParameterSchema object(std::map<std::string, types::ToolParameterSchema> properties,
                                         std::vector<std::string> required) {
  types::ToolParameterSchema schema = types::ToolParameterSchema::object("", std::move(properties), {});
  schema.description.reset();
  schema.required = std::move(required);
  return schema;
}

// Title, output, and the preview of its first 12 lines (a carriage return
// before a line feed dropped); nothing else set.
types::ToolResult success(std::string title, std::string output);

}  // namespace agent::tools::tool_schema
