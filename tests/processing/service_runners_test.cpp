// The runners of the speech services: one row for every service of the
// catalogue, with what the catalogue says the service does.
#include "processing/service_runners.hpp"

#include <gtest/gtest.h>

namespace {

namespace catalog = config::asr_catalog;

TEST(ServiceRunners, EveryServiceOfTheCatalogueHasItsRunners) {
  for (const auto& row : catalog::rows()) {
    SCOPED_TRACE(row.id);
    const auto* runners = processing::runners_of(row.service);
    if (row.service == catalog::Service::RecordedMember) {
      EXPECT_EQ(runners, nullptr) << "nothing runs an id only the records keep";
      continue;
    }
    ASSERT_NE(runners, nullptr);
    EXPECT_EQ(runners->service, row.service);
    EXPECT_EQ(processing::runners_for(row.id), runners);
    EXPECT_EQ(runners->connect != nullptr, row.streams != nullptr) << "what may stream can be connected";
    EXPECT_EQ(runners->recognise != nullptr, row.kind == catalog::Kind::Cloud || row.kind == catalog::Kind::Custom)
        << "the local models and the member service are run by the paths themselves";
    EXPECT_NE(runners->retry_plan, nullptr);
    EXPECT_NE(runners->benchmark, nullptr);
  }
  EXPECT_EQ(processing::runners_for("Soniox"), nullptr);
}

}  // namespace
