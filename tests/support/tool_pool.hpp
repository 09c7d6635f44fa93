#pragma once
// The tool pool the tests' runs share, as the program's runs share its one.
#include <memory>

#include "agent/tool_calls.hpp"

namespace test_support {

inline std::shared_ptr<agent::tool_calls::ToolPool> shared_tool_pool() {
  static const auto pool = std::make_shared<agent::tool_calls::ToolPool>();
  return pool;
}

}  // namespace test_support
