/*
 * Carries out the community request and image upload commands, from reading their JSON input to
 * judging the service's answer. The two from_json functions turn a record into an input struct;
 * each command runs a job on the blocking pool that resolves client, address and token and hands a
 * send function to send_with_one_renewal. That template parses the answer, renews a refused token
 * and checks the envelope, so a send function makes just one HTTP exchange. A plain request may go
 * out without a token, an upload may not.
 */
#include "account_service/community_commands.h"

#include <array>

#include <fmt/format.h>

#include "account_service/api_response.h"
#include "account_service/authorized_request.h"
#include "account_service/commands.gen.h"
#include "account_service/community_address.h"
#include "account_service/token_source.h"
#include "command/command_args.h"
#include "command/command_call.h"
#include "command/http_clients.h"
#include "support/text.h"
#include "support/thread_pool.h"

namespace orv {
namespace {

std::string invalid_type(Json const& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

Result<std::string> member_text(Json const& value) {
  if (!value.is_string()) {
    return fail(invalid_type(value, "a string"));
  }
  return value.get<std::string>();
}

Result<std::string> member_bytes(Json const& value) {
  if (value.is_binary()) {  // read straight from the call's text, or sent by the interface as a Uint8Array
    auto const& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  if (!value.is_array()) {
    return fail(invalid_type(value, "a sequence"));
  }
  std::string bytes;
  bytes.reserve(value.size());
  for (auto const& element : value) {
    // A float such as 1.0 is refused as the wrong type, even though its value is whole.
    if (!element.is_number_integer()) {  // unsigned numbers are integers too
      return fail(invalid_type(element, "u8"));
    }
    // The stored kind picks the read: a huge unsigned number could turn negative as int64, and -1
    // would turn huge as uint64. 255 passes; 256 and -1 get the invalid value text.
    bool const in_range = element.is_number_unsigned() ? element.get<std::uint64_t>() <= 255
                                                       : element.get<std::int64_t>() >= 0 && element.get<std::int64_t>() <= 255;
    if (!in_range) {
      return fail(fmt::format("invalid value: {}, expected u8", describe_json_value(element)));
    }
    // The range check guarantees that the value fits in one byte, so the cast loses nothing; 200
    // becomes the byte 0xC8.
    bytes.push_back(static_cast<char>(element.get<std::uint64_t>()));
  }
  return bytes;
}

// The members of a record in declared order: by name from an object, by position from an array. An array
// may leave out trailing optional members.
template <std::size_t N>
Result<std::array<Json const*, N>> record_members(Json const& value, std::array<std::string_view, N> const& names,
                                                  std::size_t required, std::string_view type_name) {
  // Every entry starts as nullptr, which stands for an absent member. The others point into value,
  // so value must outlive the result.
  std::array<Json const*, N> members{};
  if (value.is_object()) {
    // Only the declared names are looked up, so additional members of an object are ignored.
    for (std::size_t i = 0; i < N; ++i) {
      if (auto it = value.find(names[i]); it != value.end()) {
        members[i] = &*it;
      }
    }
  } else if (value.is_array()) {
    // With two required names out of three, arrays of 2 or 3 elements pass and other lengths are
    // refused.
    if (value.size() < required || value.size() > N) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(), type_name, N));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      members[i] = &value[i];
    }
  } else {
    return fail(invalid_type(value, type_name));
  }
  // This matters for objects, since an array's length has already been checked. A member that is
  // present but null passes here and is left to the reader of that member.
  for (std::size_t i = 0; i < required; ++i) {
    if (members[i] == nullptr) {
      return fail(fmt::format("missing field `{}`", names[i]));
    }
  }
  return members;
}

Result<CommunityHttpAnswer> answer_of(HttpResult<HttpResponse> sent, std::string_view network_text) {
  if (!sent && !sent.error().response_head_received) {
    return fail(std::string(network_text));
  }
  // The status arrived but the body did not. The failure is stored as the body, so read_api_json
  // reports a read failure instead of a network one.
  if (!sent) {
    return CommunityHttpAnswer{static_cast<std::uint16_t>(sent.error().status), fail(sent.error().message)};
  }
  return CommunityHttpAnswer{static_cast<std::uint16_t>(sent->status), std::move(sent->body)};
}

// The token of a call that may go without one: the session's, else a renewed one, else none.
std::optional<std::string> optional_access_token(AppHandle& app) {
  if (auto token = current_access_token(app)) {
    return std::move(*token);
  }
  // A failed renewal is dropped here and the call goes on without a token.
  if (auto renewed = refresh_access_token(app, std::nullopt)) {
    return std::move(*renewed);
  }
  return std::nullopt;
}

// Sends with `send`, and when the service refuses the token, renews it once and sends once more; the second
// answer is judged by its envelope only.
template <typename Send>
Result<Json> send_with_one_renewal(AppHandle& app, std::string_view context_label, std::optional<std::string> token,
                                   Send const& send) {
  // One attempt: sends with the given token and parses the answer. A failure from send is already
  // a finished text and passes through unchanged.
  auto read = [&](std::optional<std::string> const& with) -> Result<ApiJson> {
    auto answer = send(with);
    if (!answer) {
      return fail(std::move(answer.error()));
    }
    return read_api_json(answer->status, answer->body, context_label);
  };
  auto first = read(token);
  if (!first) {
    return fail(std::move(first.error()));
  }
  // The token is tested before the envelope, because the envelope check would make a refusal
  // final.
  if (!is_access_token_rejected(first->status, first->value)) {
    return check_api_envelope(first->status, std::move(first->value), context_label);
  }
  // When the first attempt had no token, the renewal receives nullopt. A failure is no longer
  // dropped at this point: its text becomes the result of the call.
  auto renewed = refresh_access_token(app, token ? std::optional<std::string_view>(*token) : std::nullopt);
  if (!renewed) {
    return fail(std::move(renewed.error()));
  }
  auto second = read(std::optional<std::string>(std::move(*renewed)));
  if (!second) {
    return fail(std::move(second.error()));
  }
  return check_api_envelope(second->status, std::move(second->value), context_label);
}

// The blocking job's own failure (it ended abnormally) is the outer one; the inner one is the call's answer.
Result<Json> run_community_job(std::function<Result<Json>()> job, std::string_view job_failed_text) {
  // The inner result is wrapped as a value, so a failed call is kept apart from a failed job. The
  // job's own error text is not used; the caller's fixed text replaces it.
  auto outcome = run_blocking<Result<Json>>([job = std::move(job)]() -> Result<Result<Json>> {
    return Result<Result<Json>>(std::in_place, job());
  });
  if (!outcome) {
    return fail(std::string(job_failed_text));
  }
  return std::move(*outcome);
}

}  // namespace

Result<CommunityRequestInput> community_request_input_from_json(Json const& value) {
  // The order fixes both the positions in an array and the indices used below; the first two are
  // required and body is optional.
  static constexpr std::array<std::string_view, 3> kNames = {"path", "method", "body"};
  auto members = record_members(value, kNames, 2, "struct CommunityRequestInput");
  if (!members) {
    return fail(std::move(members.error()));
  }
  CommunityRequestInput input;
  auto path = member_text(*(*members)[0]);
  if (!path) {
    return fail(std::move(path.error()));
  }
  auto method = member_text(*(*members)[1]);
  if (!method) {
    return fail(std::move(method.error()));
  }
  input.path = std::move(*path);
  input.method = std::move(*method);
  // A null body is treated like an absent one. The value is copied because the input record is
  // only borrowed.
  if (auto const* body = (*members)[2]; body != nullptr && !body->is_null()) {
    input.body = *body;
  }
  return input;
}

Result<CommunityImageUploadInput> community_image_upload_input_from_json(Json const& value) {
  // Both names are required, so an array must have exactly two elements.
  static constexpr std::array<std::string_view, 2> kNames = {"mediaType", "bytes"};
  auto members = record_members(value, kNames, 2, "struct CommunityImageUploadInput");
  if (!members) {
    return fail(std::move(members.error()));
  }
  auto media_type = member_text(*(*members)[0]);
  if (!media_type) {
    return fail(std::move(media_type.error()));
  }
  auto bytes = member_bytes(*(*members)[1]);
  if (!bytes) {
    return fail(std::move(bytes.error()));
  }
  return CommunityImageUploadInput{std::move(*media_type), std::move(*bytes)};
}

Result<Json> send_community_request(AppHandle& app, CommunityRequestInput const& input) {
  auto client = account_http_client();
  if (!client) {
    return fail(std::move(client.error()));
  }
  // Trimming comes first because community_request_url insists on a leading slash. The result is a
  // view into input.path.
  auto const path = trim_unicode_whitespace(input.path);
  auto base = community_base_url();
  if (!base) {
    return fail(std::move(base.error()));
  }
  // The address is settled before a token is looked up, so an unsupported path never causes a
  // renewal.
  auto url = community_request_url(*base, path);
  if (!url) {
    return fail(std::move(url.error()));
  }
  auto token = optional_access_token(app);
  return send_with_one_renewal(app, kCommunityContextLabel, std::move(token),
                               [&](std::optional<std::string> const& with) {
                                 // This can run twice, so the method, URL and body are passed by
                                 // reference and not moved.
                                 return send_community_http(*client, input.method, *url, input.body, with);
                               });
}

Result<CommunityHttpAnswer> send_community_http(HttpClient const& client, std::string_view method, std::string const& url,
                                                std::optional<Json> const& body, std::optional<std::string> const& token) {
  // The comparison is exact, so "get" is refused. The failure leaves send_with_one_renewal as it
  // is, before there is an answer that could trigger a renewal.
  if (method != "GET" && method != "POST" && method != "DELETE") {
    return fail(std::string(kCommunityMethodUnsupportedText));
  }
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  // Only a POST carries a body: one given with GET or DELETE is not sent, and a POST without one
  // sends JSON null.
  if (method == "POST") {
    request.json(body.value_or(Json(nullptr)));
  }
  if (token) {
    request.header("Authorization", bearer_authorization(*token));
  }
  return answer_of(client.send(std::move(request)), kCommunityNetworkText);
}

Status check_community_image(CommunityImageUploadInput const& input) {
  // The size is tested first, so an empty image of an unsupported type reports the size text.
  if (input.bytes.empty() || input.bytes.size() > kMaxCommunityImageBytes) {
    return fail(std::string(kCommunityImageSizeText));
  }
  auto const& type = input.media_type;
  // The type must match one of these texts exactly; "image/jpg" and "IMAGE/PNG" are refused.
  if (type != "image/png" && type != "image/gif" && type != "image/jpeg" && type != "image/webp") {
    return fail(std::string(kCommunityImageTypeText));
  }
  return ok();
}

// Expects an input that has passed check_community_image, which is not repeated here; the command
// calls it before starting the job.
Result<Json> community_upload_image_blocking(AppHandle& app, CommunityImageUploadInput const& input) {
  auto client = account_http_client();
  if (!client) {
    return fail(std::move(client.error()));
  }
  auto base = community_base_url();
  if (!base) {
    return fail(std::move(base.error()));
  }
  // The base comes without trailing slashes, so the slash written here is the only one between the
  // two parts.
  auto const url = fmt::format("{}/api/community/uploads/images", *base);
  auto token = current_access_token(app);
  if (!token) {
    // Unlike a plain request, an upload ends here with the renewal's text when no token can be
    // obtained.
    token = refresh_access_token(app, std::nullopt);
    if (!token) {
      return fail(std::move(token.error()));
    }
  }
  return send_with_one_renewal(app, kCommunityUploadContextLabel, std::optional<std::string>(std::move(*token)),
                               [&](std::optional<std::string> const& with) {
                                 // value() cannot throw here: the first attempt has the token
                                 // obtained above and the second the renewed one.
                                 return build_community_upload_request(*client, url, input, with.value());
                               });
}

// Sends the request as well as building it, and returns the outcome of that one exchange. The
// input is only read, so a second attempt can upload the same bytes.
Result<CommunityHttpAnswer> build_community_upload_request(HttpClient const& client, std::string const& url,
                                                           CommunityImageUploadInput const& input, std::string_view token) {
  auto request = HttpRequest::post(url);
  request.header("Authorization", bearer_authorization(token));
  request.raw(input.bytes, input.media_type);
  return answer_of(client.send(std::move(request)), kCommunityUploadNetworkText);
}

Result<OrderedJson> community_request_command(CommandCall& call, CommunityRequestArgs& args) {
  // The job owns the input it was given and refers to app, which must stay valid until the job has
  // finished.
  return run_community_job([&app = call.app(), input = std::move(args.input)] { return send_community_request(app, input); },
                           kCommunityJobFailedText);
}

Result<OrderedJson> community_upload_image_command(CommandCall& call, CommunityUploadImageArgs& args) {
  // The check has to come before the capture below moves the input away; a refused image never
  // reaches the pool.
  ORV_TRY(check_community_image(args.input));
  return run_community_job(
      [&app = call.app(), input = std::move(args.input)] { return community_upload_image_blocking(app, input); },
      kCommunityUploadJobFailedText);
}

}  // namespace orv
