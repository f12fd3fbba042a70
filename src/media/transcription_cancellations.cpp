/*
 * Lets a running transcription be cancelled by its call id from elsewhere in the program.
 * Registering puts a shared flag into a locked map and hands the same flag to the transcription;
 * cancelling takes the entry out and raises the flag. The registration object removes its entry on
 * destruction if no cancel or newer registration got there first.
 */
#include "media/transcription_cancellations.h"

#include "support/text.h"

namespace orv {

TranscriptionRegistration::TranscriptionRegistration(std::optional<std::string> call_id, CancelFlag flag,
                                                     std::shared_ptr<TranscriptionMap> map)
    : call_id_(std::move(call_id)), flag_(std::move(flag)), map_(std::move(map)) {}

TranscriptionRegistration::TranscriptionRegistration(TranscriptionRegistration&& other) noexcept
    : call_id_(std::move(other.call_id_)), flag_(other.flag_), map_(std::move(other.map_)) {
  // A moved-from optional still holds a value, so it is cleared to make the source's release do
  // nothing.
  other.call_id_.reset();
}

TranscriptionRegistration::~TranscriptionRegistration() { release(); }

void TranscriptionRegistration::release() {
  if (!call_id_ || !map_) return;
  auto map = std::exchange(map_, nullptr);
  auto entries = map->lock();
  if (!entries) return;  // a poisoned map is left as it is
  auto found = (*entries)->find(*call_id_);
  // Comparing the flag pointers, not just the id, spares an entry that a newer registration put
  // there.
  if (found != (*entries)->end() && found->second == flag_) (*entries)->erase(found);
}

Result<TranscriptionRegistration> register_transcription(std::optional<std::string_view> call_id,
                                                         TranscriptionCancellations& cancellations) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::string_view const trimmed = call_id ? trim_unicode_whitespace(*call_id) : std::string_view();
  if (trimmed.empty()) return TranscriptionRegistration(std::nullopt, std::move(flag), nullptr);
  {
    auto entries = cancellations.map->lock();
    if (!entries) return fail(std::string(kTranscriptionStateUnavailableText));
    (**entries)[std::string(trimmed)] = flag;
  }
  return TranscriptionRegistration(std::string(trimmed), std::move(flag), cancellations.map);
}

Result<bool> cancel_transcription(std::string_view call_id, TranscriptionCancellations& cancellations) {
  CancelFlag flag;
  {
    auto entries = cancellations.map->lock();
    if (!entries) return fail(std::string(kTranscriptionStateUnavailableText));
    auto found = (*entries)->find(std::string(trim_unicode_whitespace(call_id)));
    if (found == (*entries)->end()) return false;
    flag = std::move(found->second);
    (*entries)->erase(found);
  }
  // The entry is already gone, so a second cancel of the same id returns false unless it was
  // registered again.
  flag->store(true);
  return true;
}

}  // namespace orv
