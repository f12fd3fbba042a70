/*
 * Checks the product headers added to outgoing requests, as a header list and as JSON text. Four
 * client headers are always added here, and four more describe the conversation when statistics
 * are given.
 */
#include <gtest/gtest.h>

#include "chat/product_headers.h"

namespace orv {
namespace {

TEST(ProductHeaders, ClientAndConversationHeadersInOrder) {
  HeaderList headers = {{"Authorization", "Bearer k"}};
  apply_conversation_headers(headers, "0.1.82", product_mode::kChat,
                             ConversationStats{.message_count = 3, .text_chars = 1200, .image_count = 0, .image_bytes = 0});
  // The list is compared in order: the header already present stays first, and the new ones are
  // appended after it.
  EXPECT_EQ(headers, (HeaderList{
                         {"Authorization", "Bearer k"},
                         {"X-Orvendale-Version", "0.1.82"},
                         {"X-Orvendale-Mode", "chat"},
                         {"X-Orvendale-Engine-Version", "17.3.4"},
                         {"X-Orvendale-Context-Guard", "1"},
                         {"X-Orvendale-Message-Count", "3"},
                         {"X-Orvendale-Text-Chars", "1200"},
                         {"X-Orvendale-Image-Count", "0"},
                         {"X-Orvendale-Image-Bytes", "0"},
                     }));
}

TEST(ProductHeaders, NoConversationHeadersWithoutStats) {
  HeaderList search;
  apply_conversation_headers(search, "1.2.3-beta.1", product_mode::kSearch, std::nullopt);
  HeaderList image;
  apply_client_headers(image, "1.2.3-beta.1", product_mode::kImage);
  // Without statistics just the version, mode, engine version and context guard remain; the
  // conversation headers are left out, not sent as zeros.
  EXPECT_EQ(search.size(), 4u);
  EXPECT_EQ(search[1].second, "search");
  EXPECT_EQ(image[1].second, "image");
  EXPECT_EQ(image[0].second, "1.2.3-beta.1");
}

TEST(ProductHeaders, TaskHeadersJson) {
  // The same four client headers, with their names in alphabetical order and the mode fixed to
  // "task".
  EXPECT_EQ(pi_request_headers_json("0.1.82"),
            R"({"X-Orvendale-Context-Guard":"1","X-Orvendale-Engine-Version":"17.3.4",)"
            R"("X-Orvendale-Mode":"task","X-Orvendale-Version":"0.1.82"})");
}

}  // namespace
}  // namespace orv
