#pragma once

namespace orv {

// The running marketplace downloads; its fields come with the skills subsystem.
struct MarketplaceDownloadState {};

}  // namespace orv
