/*
 * Checks a conversation from the interface, turns it into a Messages request and picks the
 * endpoint for either request style. validate_chat_messages counts the text and decodes the images
 * only to check them, and gives back nothing but statistics. The builders work from the original
 * messages and do not check them again, so validation has to come first.
 */
#include "chat/chat_model.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "chat/chat_instructions.h"
#include "support/saturating.h"
#include "support/base64.h"
#include "support/text.h"

namespace orv {
namespace {

// Tab, line feed and carriage return are ordinary text here; DEL and the range 0x80 to 0x9F count
// as unsafe.
bool is_unsafe_control(char32_t c) {
  return (c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') || (c >= 0x7F && c <= 0x9F);
}

// Binary data pasted as text shows up as control characters; a few stray ones in long text are tolerated.
bool has_unsafe_text(std::string_view text, std::uint64_t& scalar_count) {
  std::uint64_t unsafe = 0;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decode_utf8_at(text, i);
    ++count;
    // A NUL rejects the text at once, however long it is; the count is then only partial.
    if (c == 0) {
      scalar_count = count;
      return true;
    }
    if (is_unsafe_control(c)) {
      ++unsafe;
    }
  }
  scalar_count = count;
  // One percent of the characters, but at least four: 300 characters allow 4, 1,000 allow 10.
  std::uint64_t allowance = std::max<std::uint64_t>(count / 100, 4);
  return unsafe > allowance;
}

// One memchr pass per character: payloads run to 14 MB.
bool has_ascii_whitespace(std::string_view text) {
  return std::ranges::any_of(std::string_view(" \t\n\f\r"), [&](char c) { return text.find(c) != std::string_view::npos; });
}

// Compares the leading bytes with the declared type. Types other than PNG and JPEG are tested as
// WebP, so the caller must have narrowed the type first.
bool has_signature(std::string_view media_type, std::span<std::uint8_t const> bytes) {
  auto begins = [&](std::span<std::uint8_t const> prefix, std::size_t at = 0) {
    return bytes.size() >= at + prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin() + at);
  };
  static constexpr std::array<std::uint8_t, 8> kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr std::array<std::uint8_t, 3> kJpeg = {0xFF, 0xD8, 0xFF};
  static constexpr std::array<std::uint8_t, 4> kRiff = {'R', 'I', 'F', 'F'};
  static constexpr std::array<std::uint8_t, 4> kWebp = {'W', 'E', 'B', 'P'};
  if (media_type == "image/png") {
    return begins(kPng);
  }
  if (media_type == "image/jpeg" || media_type == "image/jpg") {
    return begins(kJpeg);
  }
  // A WebP file begins with RIFF, four bytes of size and then WEBP, hence the second test at
  // offset 8 and the minimum of 12 bytes.
  return bytes.size() >= 12 && begins(kRiff) && begins(kWebp, 8);
}

// The header of a Base64 data URL ("data:<type>;base64"), or nothing when it does not have that form.
std::optional<std::string_view> data_url_media_type(std::string_view header) {
  // Twelve is the combined length of "data:" and ";base64", which keeps the subtraction below from
  // wrapping. "data:image/png;base64" has 21 characters, so 21 - 5 - 7 = 9 leaves "image/png".
  if (header.size() < 12 || !header.starts_with("data:") || !header.ends_with(";base64")) {
    return std::nullopt;
  }
  return header.substr(5, header.size() - 5 - 7);
}

struct ImageTotals {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

// Goes from cheap checks to costly ones, so a surplus image or a wrong type is refused before
// anything is decoded. All images of one conversation must share the same totals.
Status check_image(std::string_view image, ImageTotals& totals) {
  totals.count += 1;
  if (totals.count > kMaxChatImages) {
    return fail(fmt::format("单次对话最多发送 {} 张图片", kMaxChatImages));
  }
  auto comma = image.find(',');
  if (comma == std::string_view::npos) {
    return fail("对话图片不是有效的数据地址");
  }
  auto media_type = data_url_media_type(image.substr(0, comma));
  if (!media_type) {
    return fail("对话图片必须使用 Base64 数据地址");
  }
  if (*media_type != "image/png" && *media_type != "image/jpeg" && *media_type != "image/jpg" &&
      *media_type != "image/webp") {
    return fail("对话图片仅支持 PNG、JPEG 和 WebP");
  }
  std::string_view payload = image.substr(comma + 1);
  if (payload.size() > kMaxChatImagePayloadBytes || has_ascii_whitespace(payload)) {
    return fail("单张对话图片超过 10MB 或编码无效");
  }
  auto decoded = base64_decode_strict(payload);
  if (!decoded) {
    return fail("对话图片 Base64 内容无效");
  }
  // The decoded size needs its own test: 13,981,016 unpadded characters pass the length test but
  // decode to 10,485,762 bytes, two over the limit.
  if (decoded->empty() || decoded->size() > kMaxChatImageBytes || !has_signature(*media_type, *decoded)) {
    return fail("对话图片为空、超过 10MB 或文件签名不匹配");
  }
  totals.bytes = saturating_add(totals.bytes, decoded->size());
  if (totals.bytes > kMaxChatImageTotalBytes) {
    return fail("单次对话图片总大小不能超过 20MB");
  }
  return ok();
}

// The caller supplies the parts in its request format; this only decides what is kept. Blank text
// is dropped while the images stay, and text that is kept goes out untrimmed.
std::optional<Json> convert_message(ChatMessageInput const& message, Json text_part, auto image_part) {
  Json content = Json::array();
  if (!trim_unicode_whitespace(message.text).empty()) {
    content.push_back(std::move(text_part));
  }
  for (auto const& image : message.images) {
    content.push_back(image_part(image));
  }
  if (content.empty()) {
    return std::nullopt;
  }
  return Json{{"role", message.role}, {"content", std::move(content)}};
}

}  // namespace

void from_json(Json const& value, ChatMessageInput& message) {
  value.at("role").get_to(message.role);
  value.at("text").get_to(message.text);
  // An absent key leaves the list untouched below, so a reused object would otherwise keep its old
  // images.
  message.images.clear();
  if (value.contains("images")) {
    value.at("images").get_to(message.images);
  }
}

Result<ConversationStats> validate_chat_messages(std::span<ChatMessageInput const> messages) {
  if (messages.empty() || messages.size() > kMaxChatMessages) {
    return fail(fmt::format("对话历史不能超过 {} 条消息", kMaxChatMessages));
  }
  std::uint64_t text_chars = 0;
  ImageTotals images;
  for (std::size_t index = 0; index < messages.size(); ++index) {
    auto const& message = messages[index];
    if (message.role != "user" && message.role != "assistant") {
      return fail("对话消息角色无效");
    }
    std::uint64_t chars = 0;
    if (has_unsafe_text(message.text, chars)) {
      return fail("对话正文包含不安全的二进制或控制字符");
    }
    // Characters are Unicode scalars, not bytes: a Chinese character of three UTF-8 bytes counts
    // as one.
    text_chars = saturating_add(text_chars, chars);
    if (text_chars > kMaxChatTextChars) {
      return fail("对话文本累计超过 240,000 字符，请新建对话或缩短引用内容");
    }
    // Images are accepted only in the last message, and only if the user sent it; older turns must
    // arrive without them.
    if (!message.images.empty() && (index + 1 != messages.size() || message.role != "user")) {
      return fail("历史图片不会重复发送，请在当前消息中重新附加需要分析的图片");
    }
    for (auto const& image : message.images) {
      ORV_TRY(check_image(image, images));
    }
  }
  // message_count includes blank messages, which collect_messages_content leaves out of the
  // request.
  return ConversationStats{
      .message_count = messages.size(),
      .text_chars = text_chars,
      .image_count = images.count,
      .image_bytes = images.bytes,
  };
}

bool is_anthropic_model(std::string_view model_id) {
  // Case and outer whitespace are ignored, but the prefix must lead: " Claude-x" matches,
  // "my-claude-x" does not.
  std::string id = ascii_lowercase(trim_unicode_whitespace(model_id));
  for (std::string_view prefix : {"claude-", "claude_", "anthropic/claude-", "anthropic/claude_"}) {
    if (id.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

std::string model_endpoint_url(std::string_view base_url, bool anthropic) {
  while (base_url.ends_with('/')) {
    base_url.remove_suffix(1);
  }
  std::string url(base_url);
  if (!anthropic) {
    return url + "/responses";
  }
  // A base ending in "/v1" or "/v1/" gets just "/messages", other bases get "/v1/messages". The
  // Responses path above adds no "/v1" of its own.
  return url + (base_url.ends_with("/v1") ? "/messages" : "/v1/messages");
}

// Reports no error for an odd image: without a comma the whole string is taken as the data, and a
// header that is not of the Base64 form falls back to image/png.
Json image_to_messages_source(std::string_view image) {
  if (image.starts_with("http://") || image.starts_with("https://")) {
    return Json{{"type", "url"}, {"url", image}};
  }
  auto comma = image.find(',');
  std::string_view data = comma == std::string_view::npos ? image : image.substr(comma + 1);
  std::string_view media_type = "image/png";
  if (comma != std::string_view::npos) {
    if (auto declared = data_url_media_type(image.substr(0, comma))) {
      // The Messages API knows JPEG as image/jpeg, while validation also lets image/jpg through.
      media_type = *declared == "image/jpg" ? std::string_view("image/jpeg") : *declared;
    }
  }
  return Json{{"type", "base64"}, {"media_type", media_type}, {"data", data}};
}

std::optional<Json> convert_messages_content(ChatMessageInput const& message) {
  return convert_message(message, Json{{"type", "text"}, {"text", message.text}}, [](std::string const& image) {
    return Json{{"type", "image"}, {"source", image_to_messages_source(image)}};
  });
}

Json collect_messages_content(std::span<ChatMessageInput const> messages) {
  Json items = Json::array();
  for (auto const& message : messages) {
    // Messages with nothing to send are skipped, so the array can be shorter than the input, or
    // empty.
    if (auto item = convert_messages_content(message)) {
      items.push_back(std::move(*item));
    }
  }
  return items;
}

Json build_messages_request(std::string_view model_id, std::span<ChatMessageInput const> messages, std::string_view effort,
                            bool stream, std::optional<std::string_view> search_results) {
  // Search results travel inside the system text, not as a message of the conversation.
  return Json{
      {"model", model_id},
      {"messages", collect_messages_content(messages)},
      {"system", build_chat_instructions(search_results)},
      {"max_tokens", kMessagesMaxTokens},
      {"thinking", {{"type", "adaptive"}}},
      {"output_config", {{"effort", effort}}},
      {"stream", stream},
  };
}

}  // namespace orv
