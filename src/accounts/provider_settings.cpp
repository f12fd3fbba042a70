/*
 * Reads, checks and writes the account settings file, and condenses it with the model key and the
 * vault's refresh token into the status shown to the interface. Loading resolves the path, reads
 * the text, checks its UTF-8, parses it and validates the gateway address, and the first failure
 * ends it. Saving serialises the record as given, without the gateway check. The status read
 * instead turns each failure into an empty record or a false flag. Nothing is cached here between
 * calls.
 */
#include "accounts/provider_settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "accounts/local_vault.h"
#include "accounts/session_credentials.h"
#include "host/app_handle.h"
#include "layout/data_folder_layout.h"
#include "support/files.h"
#include "support/json_record_reader.h"
#include "support/os_error.h"
#include "support/text.h"
#include "support/url.h"

namespace orv {
namespace {

OrderedJson optional_json(std::optional<std::string> const& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson optional_json(std::optional<double> const& number) {
  // JSON has no NaN or infinity, so such a number is written as null and reads back as absent.
  return number && std::isfinite(*number) ? OrderedJson(*number) : OrderedJson(nullptr);
}

bool is_loopback_host(Url const& url) {
  auto const& host = url.host();
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// A backslash or a control character may be read differently by another URL parser (the HTTP client's),
// which could then reach another host than the one checked here.
bool has_ambiguous_characters(std::string_view text) {
  for (char const c : text) {
    // Where char is signed, a UTF-8 byte above 0x7f is negative and would pass for a control
    // character in the comparison below; the cast prevents that.
    auto const byte = static_cast<unsigned char>(c);
    if (c == '\\' || byte < 0x20 || byte == 0x7f) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::filesystem::path> provider_settings_path(AppHandle& app) {
  return ORV_TRY(resolve_data_folder(app)).provider_settings();
}

Result<ProviderSettings> parse_provider_settings(std::string_view text) {
  // The order must match kNames, because a name's index there is cast straight to Field.
  // FieldCount stays last, since it sizes both arrays.
  enum Field { BaseUrl, Username, Points, ExpiresAt, DeviceId, AvatarUrl, FieldCount };
  static constexpr std::array<std::string_view, FieldCount> kNames = {"baseUrl",   "username", "points",
                                                                      "expiresAt", "deviceId", "avatarUrl"};
  constexpr std::string_view kText = "a string";
  JsonRecordReader reader(text);
  ProviderSettings settings;
  // Text holding no value gets the end-of-input fault; a value that opens with something else,
  // such as `[`, gets the type fault.
  if (reader.peek_value_start() != '{') {
    if (!reader.peek_value_start()) {
      reader.fail_here("EOF while parsing a value");
    } else {
      reader.fail_invalid_type("struct ProviderSettings");
    }
    return fail(reader.fault());
  }
  reader.begin_object();
  std::array<bool, FieldCount> seen{};
  for (bool first = true; auto key = reader.next_key(first); first = false) {
    auto const name = std::find(kNames.begin(), kNames.end(), *key);
    // Unknown keys are tolerated, but their value must still be consumed before the reader can
    // reach the next key.
    if (name == kNames.end()) {
      reader.skip_value();
      continue;
    }
    auto const field = static_cast<Field>(name - kNames.begin());
    // `{"points":1,"points":2}` fails at the second key instead of letting the last value win. A
    // key is marked before its value is read, so a null counts as an occurrence too.
    if (seen[field]) {
      reader.fail_at_key(fmt::format("duplicate field `{}`", *key));
      break;
    }
    seen[field] = true;
    bool read = false;
    switch (field) {
      // This is the one member read as a plain string rather than an optional one. A fault in any
      // member stays in the reader and is reported after the loop.
      case BaseUrl:
        if (auto url = reader.read_string(kText)) {
          settings.base_url = std::move(*url);
        }
        break;
      case Username: settings.username = reader.read_optional_string(kText, read); break;
      case Points: settings.points = reader.read_optional_number("f64", read); break;
      case ExpiresAt: settings.expires_at = reader.read_optional_string(kText, read); break;
      case DeviceId: settings.device_id = reader.read_optional_string(kText, read); break;
      case AvatarUrl: settings.avatar_url = reader.read_optional_string(kText, read); break;
      case FieldCount: break;
    }
  }
  // Checked only when nothing failed earlier, so the first fault is the one reported.
  // `{"username":null}` ends here.
  if (!reader.failed() && !seen[BaseUrl]) {
    reader.fail_here("missing field `baseUrl`");
  }
  if (!reader.finish()) {
    return fail(reader.fault());
  }
  return settings;
}

std::string provider_settings_to_json(ProviderSettings const& settings) {
  return to_pretty_json(OrderedJson{{"baseUrl", settings.base_url},
                                    {"username", optional_json(settings.username)},
                                    {"points", optional_json(settings.points)},
                                    {"expiresAt", optional_json(settings.expires_at)},
                                    {"deviceId", optional_json(settings.device_id)},
                                    {"avatarUrl", optional_json(settings.avatar_url)}});
}

Status save_provider_settings(AppHandle& app, ProviderSettings const& settings) {
  auto path = ORV_TRY(provider_settings_path(app));
  // Never truncated in place: a crash or a full disk mid-write must leave the previous file whole.
  return write_file_atomic(path, provider_settings_to_json(settings));
}

Result<ProviderSettings> load_provider_settings(AppHandle& app) {
  auto path = ORV_TRY(provider_settings_path(app));
  auto text = read_file_text(path);
  // An unreadable file and one that is not UTF-8 both count as not configured, while a parse fault
  // below keeps its own text and position.
  if (!text || !is_valid_utf8(*text)) {
    return fail(std::string(kProviderNotConfiguredText));
  }
  auto settings = ORV_TRY(parse_provider_settings(*text));
  // Saving does not check the address, so whatever the file holds is validated here before a
  // caller sees it.
  auto url = ORV_TRY(validate_model_gateway_url(settings.base_url));
  settings.base_url = std::move(url);
  return settings;
}

Result<std::string> validate_model_gateway_url(std::string_view text) {
  auto candidate = trim_unicode_whitespace(text);
  while (candidate.ends_with('/')) {
    candidate.remove_suffix(1);
  }
  if (has_ambiguous_characters(candidate)) {
    return fail(std::string(kGatewayUrlInvalidText));
  }
  auto const url = Url::parse(candidate);
  if (!url) {
    return fail(std::string(kGatewayUrlInvalidText));
  }
  bool const scheme_allowed = url->scheme() == "https" || (url->scheme() == "http" && is_loopback_host(*url));
  if (!scheme_allowed || !url->username().empty() || !url->password().empty() || url->query() || url->fragment()) {
    return fail(std::string(kGatewayUrlRefusedText));
  }
  return std::string(candidate);
}

// "eyJa.b.c" has two dots and matches; "eyJa.b" has one and does not. Only the shape is tested,
// nothing is decoded.
bool looks_like_website_login_token(std::string_view key) {
  return key.size() >= 3 && key.starts_with("eyJ") && std::count(key.begin(), key.end(), '.') == 2;
}

ProviderStatus read_provider_status(AppHandle& app) {
  std::fputs("[provider] status_read_start\n", stderr);
  // Any load failure, a refused gateway address included, yields an empty record. It has no
  // username, so configured ends up false.
  auto settings = load_provider_settings(app).value_or(ProviderSettings{});
  auto const key = resolve_model_api_key(app);
  bool const key_usable = key && !looks_like_website_login_token(*key);
  bool refresh_token_present = false;
  if (auto vault = managed_vault(app)) {
    refresh_token_present = vault_refresh_token(**vault).has_value();
  }
  ProviderStatus status;
  status.configured = key_usable && settings.username.has_value();
  // Billing implies configured: with a refresh token in the vault but no username, both flags are
  // false.
  status.billing_authenticated = status.configured && refresh_token_present;
  status.base_url = std::move(settings.base_url);
  status.username = std::move(settings.username);
  status.points = settings.points;
  status.expires_at = std::move(settings.expires_at);
  status.avatar_url = std::move(settings.avatar_url);
  // The line carries just the two flags, keeping the username and the key out of the log.
  std::fputs(fmt::format("[provider] status_read_end configured={} billing_authenticated={}\n", status.configured,
                         status.billing_authenticated)
                 .c_str(),
             stderr);
  // identities is left unset on this path, so to_json writes it as null.
  return status;
}

OrderedJson to_json(ProviderIdentity const& identity) {
  return OrderedJson{{"provider", identity.provider},
                     {"displayName", optional_json(identity.display_name)},
                     {"verifiedAt", optional_json(identity.verified_at)},
                     {"lastLoginAt", optional_json(identity.last_login_at)}};
}

OrderedJson to_json(ProviderStatus const& status) {
  // An unset list stays null, whereas a list that is set but empty becomes [], so the two remain
  // distinguishable.
  OrderedJson identities = nullptr;
  if (status.identities) {
    identities = OrderedJson::array();
    for (auto const& identity : *status.identities) {
      identities.push_back(to_json(identity));
    }
  }
  return OrderedJson{{"baseUrl", status.base_url},
                     {"configured", status.configured},
                     {"billingAuthenticated", status.billing_authenticated},
                     {"username", optional_json(status.username)},
                     {"points", optional_json(status.points)},
                     {"expiresAt", optional_json(status.expires_at)},
                     {"avatarUrl", optional_json(status.avatar_url)},
                     {"identities", std::move(identities)}};
}

}  // namespace orv
