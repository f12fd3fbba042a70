/*
 * Builds account service addresses from the build's origin or from a process-wide override, which
 * is read and replaced under one mutex.
 */
#include "account_service/service_address.h"

#include <mutex>

#include "build_settings.h"

namespace orv {
namespace {

struct AddressOverride {
  std::mutex mutex;
  std::optional<std::string> base_url;
};

AddressOverride& address_override() {
  // Allocated once and never freed, so a call made during static destruction at exit still finds a
  // live mutex.
  static auto* cell = new AddressOverride;
  return *cell;
}

}  // namespace

std::string account_service_base_url() {
  auto& cell = address_override();
  std::lock_guard lock(cell.mutex);
  return cell.base_url.value_or(std::string(build_settings::kAccountServiceBaseUrl));
}

std::string account_service_url(std::string_view path) { return account_service_base_url() + std::string(path); }

void set_account_service_base_url_for_testing(std::optional<std::string> base_url) {
  auto& cell = address_override();
  std::lock_guard lock(cell.mutex);
  cell.base_url = std::move(base_url);
}

}  // namespace orv
