// libcurl is opened on first use: a missing or foreign library is one clear
// error, and the library the build names is found by that name.
#include <gtest/gtest.h>

#include <string>

#include "net/curl_api.hpp"

namespace {

TEST(CurlLibrary, AMissingOrForeignLibraryIsOneClearError) {
  auto missing = net::open_curl_library("/nonexistent/libcurl.so.4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("the network library is not available (")) << missing.error();
  auto foreign = net::open_curl_library("libc.so.6");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "the network library libc.so.6 lacks a function this program needs");
}

TEST(CurlLibrary, TheProgramsLibraryOpensOnceWithEveryFunction) {
  auto first = net::curl();
  ASSERT_TRUE(first) << first.error();
  auto again = net::curl();
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again) << "opened twice";
  const net::CurlApi& api = **first;
  for (const void* f : {reinterpret_cast<const void*>(api.easy_setopt), reinterpret_cast<const void*>(api.url_get),
                        reinterpret_cast<const void*>(api.multi_poll), reinterpret_cast<const void*>(api.mime_data)}) {
    EXPECT_NE(f, nullptr);
  }
  EXPECT_EQ(&net::opened_curl(), *first);
}

}  // namespace
