#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "support/guarded.h"
#include "support/result.h"

namespace orv {

using MarketplaceDownloadSet = Guarded<std::set<std::string>>;

// The marketplace installs running now, by skill id as the interface sent it.
struct MarketplaceDownloadState {
  std::shared_ptr<MarketplaceDownloadSet> running = std::make_shared<MarketplaceDownloadSet>();
};

// Holds one id in the set; releasing it removes the id again, also from a poisoned set. Keeps its own
// reference to the set, so it may outlive the state it was taken from.
class MarketplaceDownloadGuard {
 public:
  MarketplaceDownloadGuard(std::shared_ptr<MarketplaceDownloadSet> running, std::string id)
      : running_(std::move(running)), id_(std::move(id)) {}
  MarketplaceDownloadGuard(MarketplaceDownloadGuard&& other) noexcept = default;
  MarketplaceDownloadGuard& operator=(MarketplaceDownloadGuard&&) = delete;
  MarketplaceDownloadGuard(MarketplaceDownloadGuard const&) = delete;
  MarketplaceDownloadGuard& operator=(MarketplaceDownloadGuard const&) = delete;
  ~MarketplaceDownloadGuard() {
    if (running_) running_->lock_ignoring_poison()->erase(id_);
  }

 private:
  std::shared_ptr<MarketplaceDownloadSet> running_;
  std::string id_;
};

// Registers `id` (exactly as received) or answers "这个 Skill 正在下载，请稍候" when it is running already.
Result<MarketplaceDownloadGuard> begin_marketplace_download(MarketplaceDownloadState const& state, std::string_view id);

}  // namespace orv
