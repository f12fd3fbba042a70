#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/guarded.h"
#include "support/result.h"

namespace orv {

inline constexpr std::string_view kTranscriptionStateUnavailableText = "本地转写状态不可用";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using TranscriptionMap = Guarded<std::unordered_map<std::string, CancelFlag>>;

// The cancel flags of running local transcriptions by their trimmed call id. An entry is identified by
// its flag object: a later registration under the same id replaces the entry, and the earlier one's release
// leaves the later one's in place.
struct TranscriptionCancellations {
  std::shared_ptr<TranscriptionMap> map = std::make_shared<TranscriptionMap>();
};

// What a running transcription holds until its work has ended; its destruction releases the entry.
class TranscriptionRegistration {
 public:
  TranscriptionRegistration(std::optional<std::string> call_id, CancelFlag flag, std::shared_ptr<TranscriptionMap> map);
  TranscriptionRegistration(TranscriptionRegistration&& other) noexcept;
  TranscriptionRegistration& operator=(TranscriptionRegistration&&) = delete;
  TranscriptionRegistration(TranscriptionRegistration const&) = delete;
  ~TranscriptionRegistration();

  std::optional<std::string> const& call_id() const { return call_id_; }
  CancelFlag const& cancel_flag() const { return flag_; }
  // Removes the entry if it is still this registration's own; later calls do nothing.
  void release();

 private:
  std::optional<std::string> call_id_;
  CancelFlag flag_;
  std::shared_ptr<TranscriptionMap> map_;
};

// A blank or absent call id gives a registration that no cancel can reach.
Result<TranscriptionRegistration> register_transcription(std::optional<std::string_view> call_id,
                                                         TranscriptionCancellations& cancellations);
// True when a registered transcription was found (and is now flagged); the id is trimmed.
Result<bool> cancel_transcription(std::string_view call_id, TranscriptionCancellations& cancellations);

}  // namespace orv
