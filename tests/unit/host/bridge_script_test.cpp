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

TEST(BridgeScript, DeliversABatchInOrderAsOneCallWithConsecutiveEventsOfANameGrouped) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  std::string const prefix = "window.__ORVENDALE__&&window.__ORVENDALE__.__emit(";
  std::pair<Events, std::string> const cases[] = {
      {{}, "[]"},
      {{{"a", "1"}}, R"([["a",JSON.parse('[1]')]])"},
      {{{"a", "1"}, {"a", R"({"k":[true,null]})"}, {"a", R"("x")"}},
       R"([["a",JSON.parse('[1,{"k":[true,null]},"x"]')]])"},
      // Only neighbours are grouped: the order between names is kept.
      {{{"a", "1"}, {"b\"quote", "2"}, {"b\"quote", "3"}, {"a", "4"}},
       R"([["a",JSON.parse('[1]')],["b\"quote",JSON.parse('[2,3]')],["a",JSON.parse('[4]')]])"},
      // The JSON text stands in a single-quoted string: its quotes and backslashes are escaped once more.
      {{{"a", R"({"t":"it's \"x\" \\ \u2028"})"}}, R"([["a",JSON.parse('[{"t":"it\'s \\"x\\" \\\\ \\u2028"}]')]])"},
  };
  for (auto const& [events, batch] : cases) {
    EXPECT_EQ(event_delivery_script(events), prefix + batch + ");");
  }
}

}  // namespace
}  // namespace orv
