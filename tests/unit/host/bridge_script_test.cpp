#include "host/bridge_script.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(BridgeScript, OriginOfAnAddress) {
  std::pair<char const*, char const*> const cases[] = {
      {"app://localhost/index.html?thread=1", "app://localhost"},
      {"APP://localhost", "app://localhost"},
      {"https://user:secret@example.com:8443/path#x", "https://example.com:8443"},
      {"orvenvideo://localhost/abc", "orvenvideo://localhost"},
      {"about:blank", ""},
      {"", ""},
  };
  for (auto const& [uri, origin] : cases) {
    EXPECT_EQ(origin_of(uri), origin) << uri;
  }
}

TEST(BridgeScript, DeliversABatchInOrderAsOneCall) {
  std::string script = event_delivery_script({{"a", "1"}, {"b\"quote", "{\"k\":[true,null]}"}, {"a", "\"x\""}});
  EXPECT_EQ(script,
            "window.__ORVENDALE__&&window.__ORVENDALE__.__emit([[\"a\",1],[\"b\\\"quote\",{\"k\":[true,null]}],"
            "[\"a\",\"x\"]]);");
}

}  // namespace
}  // namespace orv
