#pragma once
// Runs one JSON input through every input form of the record readers, so
// that a table of cases pins all forms at once.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/record.hpp"

namespace record_forms {

// The outcome of a read: "error: <text>" or the record written compactly.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? config::record::to_compact(*r) : "error: " + r.error();
}

// Reads `json` as text and as a parsed value. The value form must give
// `expected`; the text form the same, an error followed by its position.
// `text_expected` overrides the text form's message where the two differ.
template <class T>
void expect_all_forms(const std::string& json, const std::string& expected,
                      const std::string& text_expected = "") {
  SCOPED_TRACE(json);
  std::string from_value = outcome(config::record::from_value<T>(nlohmann::json::parse(json)));
  EXPECT_EQ(from_value, expected) << "value form";
  std::string from_text = outcome(config::record::from_text<T>(json));
  std::string want = text_expected.empty() ? expected : text_expected;
  if (want.rfind("error: ", 0) == 0) {
    EXPECT_EQ(from_text.substr(0, want.size() + 9), want + " at line ") << "text form: " << from_text;
  } else {
    EXPECT_EQ(from_text, want) << "text form";
  }
}

// One row of a table of cases for expect_all_forms.
struct FormCase {
  std::string json;
  std::string expected;
  std::string text_expected = "";
};

template <class T>
void expect_cases(const std::vector<FormCase>& cases) {
  for (const auto& c : cases) expect_all_forms<T>(c.json, c.expected, c.text_expected);
}

}  // namespace record_forms
