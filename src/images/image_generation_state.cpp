/*
 * Keeps at most one image generation per thread in a map and lets the generations through a single
 * turn in order of arrival. An owner enters the map, waits for its turn, marks its saved image as
 * completed, publishes the outcome and leaves the map; a stop may cut in at any of these points.
 * The flights lock decides whether a stop or the completion came first, while the atomic
 * `cancelled` flag can be read without it. The turn gate has its own mutex, which is not taken
 * while the flights lock is held.
 */
#include "images/image_generation_state.h"

#include <algorithm>
#include <utility>

#include "support/files.h"

namespace orv {

OrderedJson to_json(GeneratedImage const& image) {
  OrderedJson json = OrderedJson::object();
  json["imageDataUrl"] = image.image_data_url;
  json["path"] = image.path;
  json["size"] = image.size;
  json["quality"] = image.quality;
  return json;
}

std::uint64_t ImageNotice::ticket() {
  std::lock_guard lock(mutex_);
  return generation_;
}

void ImageNotice::wait(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  // Comparing counters covers both early notifications and spurious wake-ups: with ticket 3, a
  // notify that has already raised the counter to 4 lets the wait return at once.
  changed_.wait(lock, [&] { return generation_ != ticket; });
}

void ImageNotice::notify() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

ImageFlight::ImageFlight(std::string call_id, std::optional<std::filesystem::path> path)
    : call_id(std::move(call_id)), image_path(std::in_place, std::move(path)) {}

ImageTurnGate::Turn& ImageTurnGate::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // The turn held so far must be given back before it is overwritten, or `held` would stay true
    // and block the queue.
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

void ImageTurnGate::Turn::release() {
  // Emptying core_ first makes a second release, such as the destructor's after an explicit one,
  // do nothing. The local pointer keeps the mutex alive until the notification is done.
  auto core = std::move(core_);
  if (!core) return;
  {
    std::lock_guard lock(core->mutex);
    core->held = false;
  }
  // All waiters are woken because only the one at the front may go on, and notify_one could pick
  // another.
  core->changed.notify_all();
}

std::optional<ImageTurnGate::Turn> ImageTurnGate::acquire(ImageFlight const& flight) {
  auto core = core_;
  std::unique_lock lock(core->mutex);
  // The ticket marks this waiter's place. If 5 and 6 are queued and 5 is stopped, erasing 5 puts 6
  // at the front.
  std::uint64_t const ticket = core->next_ticket++;
  core->waiting.push_back(ticket);
  // A stop sets `cancelled` before it wakes the waiters under this mutex, so the flag is never missed.
  core->changed.wait(lock, [&] {
    // A stopped flight leaves even when the turn is free, so the flag is tested again after the
    // wait.
    return flight.cancelled.load() || (!core->held && core->waiting.front() == ticket);
  });
  if (flight.cancelled.load()) {
    std::erase(core->waiting, ticket);
    lock.unlock();
    // The next waiter may be at the front now.
    core->changed.notify_all();
    return std::nullopt;
  }
  core->waiting.pop_front();
  core->held = true;
  return Turn(std::move(core));
}

void ImageTurnGate::wake_waiters() {
  {
    // The empty locked section matters: a waiter that has just found its flag unset holds this
    // mutex until it sleeps, so the notification cannot fall in between.
    std::lock_guard lock(core_->mutex);
  }
  core_->changed.notify_all();
}

std::size_t ImageTurnGate::waiting_count() {
  std::lock_guard lock(core_->mutex);
  return core_->waiting.size();
}

Result<ImageFlightEntry> begin_image_flight(ImageGenerationState& state, std::string const& thread_id,
                                            std::shared_ptr<ImageFlight> flight) {
  auto flights = state.flights.lock();
  if (!flights) return fail(std::string(kImageGenerationStateText));
  auto const found = (*flights)->find(thread_id);
  if (found != (*flights)->end()) {
    // The repeated call's own flight is dropped and the caller shares the one in the map.
    if (found->second->call_id == flight->call_id) return ImageFlightEntry{found->second, false};
    return fail(std::string(kImageThreadBusyText));
  }
  (*flights)->emplace(thread_id, flight);
  return ImageFlightEntry{std::move(flight), true};
}

Result<ImageTurnGate::Turn> acquire_image_turn(ImageGenerationState& state, ImageFlight const& flight) {
  if (flight.cancelled.load()) return fail(std::string(kImageGenerationStoppedText));
  auto turn = state.permits.acquire(flight);
  if (!turn) return fail(std::string(kImageGenerationStoppedText));
  return std::move(*turn);
}

ImageFlightOutcome wait_image_flight_result(ImageFlight& flight) {
  while (true) {
    // The ticket is taken before the slot is read, so an outcome published between the two still
    // ends the wait. A stop alone does not wake this loop; the owner's publishing does.
    auto const ticket = flight.outcome_notice.ticket();
    {
      auto outcome = flight.outcome.lock();
      if (!outcome) return fail(std::string(kImageGenerationStateText));
      // Copied rather than moved, as several joined calls may read the same slot.
      if (**outcome) return ***outcome;
    }
    flight.outcome_notice.wait(ticket);
  }
}

void publish_image_flight_result(ImageFlight& flight, ImageFlightOutcome outcome) {
  if (auto slot = flight.outcome.lock()) **slot = std::move(outcome);
  // Sent even when the slot could not be locked, so that waiters wake up and look again instead of
  // sleeping on.
  flight.outcome_notice.notify();
}

Status ensure_image_flight_active(ImageFlight const& flight, std::filesystem::path const& path) {
  if (!flight.cancelled.load()) return ok();
  (void)file_operations().remove_file(path);
  return fail(std::string(kImageGenerationStoppedText));
}

Status complete_image_flight(ImageGenerationState& state, ImageFlight& flight) {
  // Taken even when poisoned: the flag only orders this step against a stop, which reads it under the lock.
  auto flights = state.flights.lock_ignoring_poison();
  // Whichever side takes the lock first wins: a stop makes this step fail, while a completion
  // makes a later stop keep the file.
  if (flight.cancelled.load()) return fail(std::string(kImageGenerationStoppedText));
  flight.completed = true;
  return ok();
}

void finish_image_flight(ImageGenerationState& state, std::string const& thread_id,
                         std::shared_ptr<ImageFlight> const& flight) {
  auto flights = state.flights.lock();
  if (!flights) return;
  auto const found = (*flights)->find(thread_id);
  // After a stop the thread may already run a newer flight under the same key. Comparing pointers
  // keeps an old owner from removing it.
  if (found != (*flights)->end() && found->second == flight) (*flights)->erase(found);
}

Result<bool> cancel_image_flight(ImageGenerationState& state, std::string_view thread_id) {
  std::shared_ptr<ImageFlight> flight;
  bool completed = false;
  {
    auto flights = state.flights.lock();
    if (!flights) return fail(std::string(kImageGenerationStateText));
    auto const found = (*flights)->find(std::string(thread_id));
    if (found == (*flights)->end()) return false;
    // Taking the pointer out before the erase keeps the flight alive for the steps after the lock.
    flight = std::move(found->second);
    (*flights)->erase(found);
    // Marked under the lock so that complete_image_flight sees either the stop or nothing of it.
    flight->cancelled.store(true);
    // `completed` is a plain bool, so it is copied while the lock is still held.
    completed = flight->completed;
  }
  std::optional<std::filesystem::path> path;
  if (auto guarded = flight->image_path.lock()) path = **guarded;
  // The file may not exist yet, so the result is ignored; an owner that saves later removes it in
  // ensure_image_flight_active.
  if (path && !completed) (void)file_operations().remove_file(*path);
  flight->cancel_notice.notify();
  // Reaches an owner still queued for the turn, which has no other reason to wake.
  state.permits.wake_waiters();
  return true;
}

}  // namespace orv
