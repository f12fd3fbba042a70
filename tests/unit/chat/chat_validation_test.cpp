/*
 * Runs lists of chat messages through the validator, which returns either totals or the text of
 * the first rule broken. Helpers build messages, image data URLs and texts of exact sizes, so that
 * cases can sit right on a limit and just past it. A table covers the rules and the order in which
 * they apply; two further tests check the totals and the image size limits.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat_model.h"
#include "support/base64.h"

namespace orv {
namespace {

// The length is given so that the string holds exactly the eight signature bytes.
std::string const kPngSignature("\x89PNG\r\n\x1a\n", 8);

std::string data_url(std::string_view media_type, std::string_view bytes) {
  return "data:" + std::string(media_type) + ";base64," + base64_encode(bytes);
}

// Only the signature is real and the rest is zero bytes, which the validator accepts as a PNG. The
// size must be at least 8, or the resize would cut into the signature.
std::string png_of_size(std::size_t size) {
  std::string bytes = kPngSignature;
  bytes.resize(size, '\0');
  return data_url("image/png", bytes);
}

ChatMessageInput user(std::string text, std::vector<std::string> images = {}) {
  return {"user", std::move(text), std::move(images)};
}

ChatMessageInput assistant(std::string text) { return {"assistant", std::move(text), {}}; }

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

// Text of `length` characters holding `unsafe` vertical tabs.
std::string text_with_controls(std::size_t length, std::size_t unsafe) {
  // Needs unsafe to be no larger than length; otherwise the unsigned subtraction wraps to a huge
  // count.
  return repeat("\v", unsafe) + repeat("a", length - unsafe);
}

struct Case {
  std::string name;
  std::vector<ChatMessageInput> messages;
  std::string error;  // empty: accepted
};

TEST(ChatValidation, RulesInCheckOrder) {
  // The hex escapes end at the letter r, which is no hex digit, so this is four marker bytes and
  // four letters.
  std::string const jpeg_bytes("\xFF\xD8\xFF\xE0rest", 8);
  // The explicit length keeps the zero bytes, which would otherwise end the string early.
  std::string const webp_bytes("RIFF\x10\0\0\0WEBPVP8 ", 16);
  // The control rows fit an allowance of 4 or one in a hundred, whichever is larger: 4 of 400 and
  // 10 of 1000 pass, 5 and 11 do not, while a single NUL is refused at any share. Text limits
  // count characters, as 100,000 + 100,000 + 40,000 passes although it is far more in bytes. Ten
  // MiB encodes to 13,981,016 Base64 characters, so the payload of 13,981,019 is too long. Images
  // are checked in turn, so a broken fifth is reported before the sixth breaks the count.
  std::vector<Case> cases = {
      {"80 messages", std::vector<ChatMessageInput>(80, user("hi")), ""},
      {"81 messages", std::vector<ChatMessageInput>(81, user("hi")), "对话历史不能超过 80 条消息"},
      {"capital role", {{"User", "hi", {}}}, "对话消息角色无效"},
      {"padded role", {{" user", "hi", {}}}, "对话消息角色无效"},
      {"role checked before text", {{"system", std::string("\0", 1), {}}}, "对话消息角色无效"},
      {"4 controls in 400 chars", {user(text_with_controls(400, 4))}, ""},
      {"5 controls in 400 chars", {user(text_with_controls(400, 5))}, "对话正文包含不安全的二进制或控制字符"},
      {"10 controls in 1000 chars", {user(text_with_controls(1000, 10))}, ""},
      {"11 controls in 1000 chars", {user(text_with_controls(1000, 11))}, "对话正文包含不安全的二进制或控制字符"},
      {"C1 controls count", {user(repeat("\u0085", 5))}, "对话正文包含不安全的二进制或控制字符"},
      {"tabs and line breaks are free", {user(repeat("\t\n\r", 100))}, ""},
      {"one NUL in long text", {user(repeat("a", 5000) + std::string("\0", 1))}, "对话正文包含不安全的二进制或控制字符"},
      {"240000 characters in all", {user(repeat("中", 100000)), assistant(repeat("😀", 100000)), user(repeat("a", 40000))}, ""},
      {"240001 characters in all",
       {user(repeat("中", 100000)), assistant(repeat("😀", 100000)), user(repeat("a", 40001))},
       "对话文本累计超过 240,000 字符，请新建对话或缩短引用内容"},
      {"image on an earlier message", {user("look", {png_of_size(16)}), user("again")},
       "历史图片不会重复发送，请在当前消息中重新附加需要分析的图片"},
      {"image on a last assistant message", {{"assistant", "x", {png_of_size(16)}}},
       "历史图片不会重复发送，请在当前消息中重新附加需要分析的图片"},
      {"five images", {user("", std::vector<std::string>(5, png_of_size(16)))}, ""},
      {"six images", {user("", std::vector<std::string>(6, png_of_size(16)))}, "单次对话最多发送 5 张图片"},
      {"six images, the fifth broken",
       {user("", {png_of_size(16), png_of_size(16), png_of_size(16), png_of_size(16), "nocomma", png_of_size(16)})},
       "对话图片不是有效的数据地址"},
      {"no comma", {user("", {"data:image/png;base64"})}, "对话图片不是有效的数据地址"},
      {"header without base64", {user("", {"data:image/png," + base64_encode(kPngSignature)})},
       "对话图片必须使用 Base64 数据地址"},
      {"header not a data URL", {user("", {"image/png;base64," + base64_encode(kPngSignature)})},
       "对话图片必须使用 Base64 数据地址"},
      {"empty media type", {user("", {"data:;base64,AAAA"})}, "对话图片仅支持 PNG、JPEG 和 WebP"},
      {"capital media type", {user("", {data_url("IMAGE/PNG", kPngSignature)})}, "对话图片仅支持 PNG、JPEG 和 WebP"},
      {"gif", {user("", {data_url("image/gif", "GIF89a")})}, "对话图片仅支持 PNG、JPEG 和 WebP"},
      {"line break in payload", {user("", {"data:image/png;base64,iVBORw0K\nGgo="})}, "单张对话图片超过 10MB 或编码无效"},
      {"payload too long", {user("", {"data:image/png;base64," + std::string(13'981'019, 'A')})},
       "单张对话图片超过 10MB 或编码无效"},
      {"missing padding", {user("", {"data:image/png;base64,iVBORw0KGgo"})}, "对话图片 Base64 内容无效"},
      {"empty payload", {user("", {"data:image/png;base64,"})}, "对话图片为空、超过 10MB 或文件签名不匹配"},
      {"PNG declared as JPEG", {user("", {data_url("image/jpeg", kPngSignature)})},
       "对话图片为空、超过 10MB 或文件签名不匹配"},
      {"jpg type with JPEG bytes", {user("", {data_url("image/jpg", jpeg_bytes)})}, ""},
      {"webp", {user("", {data_url("image/webp", webp_bytes)})}, ""},
      {"webp shorter than 12 bytes", {user("", {data_url("image/webp", std::string("RIFF\0\0\0\0WEB", 11))})},
       "对话图片为空、超过 10MB 或文件签名不匹配"},
  };
  for (auto const& c : cases) {
    auto result = validate_chat_messages(c.messages);
    if (c.error.empty()) {
      // The error is read only on failure, since an accepted list has none.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(ChatValidation, StatsCountEveryMessageAndDecodedBytes) {
  // White space counts as text, so the messages add 2 and 3 characters, the emoji being one. The
  // image total is the decoded 16 + 20 bytes, not the longer Base64 text.
  std::vector<ChatMessageInput> messages = {assistant("  "), user("中😀 ", {png_of_size(16), png_of_size(20)})};
  auto stats = validate_chat_messages(messages);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*stats, (ConversationStats{.message_count = 2, .text_chars = 5, .image_count = 2, .image_bytes = 36}));
}

TEST(ChatValidation, ImageSizeLimitsAreInclusive) {
  std::size_t const mib10 = 10 * 1024 * 1024;
  std::string const exactly_10_mib = png_of_size(mib10);
  // Eight bytes short of the limit, which leaves room in the total for a third image made of
  // nothing but a signature.
  std::string const almost_10_mib = png_of_size(mib10 - 8);
  auto validate = [](std::vector<std::string> images) {
    std::vector<ChatMessageInput> messages(1);
    messages[0].role = "user";
    messages[0].images = std::move(images);
    return validate_chat_messages(messages);
  };

  auto exact = validate({exactly_10_mib});
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->image_bytes, mib10);
  // One byte over the limit encodes to the same 13,981,016 characters as exactly 10 MiB, so only
  // the check on the decoded size can catch it. The error text is accordingly the later one.
  EXPECT_EQ(validate({png_of_size(mib10 + 1)}).error(), "对话图片为空、超过 10MB 或文件签名不匹配");

  // The three sizes add up to exactly 20 MiB: 10 MiB, 10 MiB less 8, and 8. With 9 bytes in the
  // last image the total is one byte over and refused.
  auto total = validate({exactly_10_mib, almost_10_mib, png_of_size(8)});
  ASSERT_TRUE(total.has_value()) << total.error();
  EXPECT_EQ(total->image_bytes, 2 * mib10);
  EXPECT_EQ(validate({exactly_10_mib, almost_10_mib, png_of_size(9)}).error(), "单次对话图片总大小不能超过 20MB");
}

}  // namespace
}  // namespace orv
