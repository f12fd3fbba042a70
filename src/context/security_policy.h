#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// A content security policy: directive name to its sources, separated by single blanks. The order of the
// directives carries no meaning; they are kept in name order so that headers are reproducible.
using ContentSecurityPolicy = std::vector<std::pair<std::string, std::string>>;

// The extra response headers of the built-in interface, in their fixed order; unset ones are absent.
struct SecurityHeaders {
  std::optional<std::string> access_control_allow_credentials;
  std::optional<std::string> access_control_allow_headers;
  std::optional<std::string> access_control_allow_methods;
  std::optional<std::string> access_control_expose_headers;
  std::optional<std::string> access_control_max_age;
  std::optional<std::string> cross_origin_embedder_policy;
  std::optional<std::string> cross_origin_opener_policy;
  std::optional<std::string> cross_origin_resource_policy;
  std::optional<std::string> permissions_policy;
  std::optional<std::string> service_worker_allowed;
  std::optional<std::string> timing_allow_origin;
  std::optional<std::string> x_content_type_options;

  // Name and value of every set header, in the fixed order.
  std::vector<std::pair<std::string, std::string>> to_list() const;
};

struct SecuritySettings {
  ContentSecurityPolicy csp;  // the shipped program
  ContentSecurityPolicy dev_csp;  // only while the interface comes from its development server
  SecurityHeaders headers;
};

// The compiled-in security settings of the application.
SecuritySettings const& security_settings();

// "name sources; name sources" in the policy's order.
std::string serialize_csp(ContentSecurityPolicy const& policy);

// Appends `source` to the directive, creating it when the policy has none.
void append_csp_source(ContentSecurityPolicy& policy, std::string_view directive, std::string_view source);

}  // namespace orv
