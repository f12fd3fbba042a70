#pragma once

#include "poisonable.h"
#include "protocol.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pf {

inline constexpr std::size_t kMaxStoredLooks = 8;

struct ReferenceTables {
  std::unordered_map<std::uint64_t, std::uint64_t> windowHandles;  // window number -> handle
  std::unordered_map<std::uint64_t, std::uint64_t> windowNumbers;  // handle -> window number
  std::unordered_map<std::uint64_t, std::uint64_t> elementNumbers;
  std::uint64_t nextWindowNumber = 1;
  std::uint64_t nextElementNumber = 1;
};

struct ElementRefEntry {
  std::string automationId{};
  std::string classPair{};
  std::vector<std::int32_t> runtimeId{};
  std::int64_t windowId = 0;
  double x = 0, y = 0, width = 0, height = 0;
  bool isPassword = false;
  bool canPress = false, canSetValue = false, canScroll = false;
};

struct Look {
  std::map<std::string, ElementRefEntry> elementRefs;
  std::uint64_t pid = 0;
  std::int64_t windowId = 0;
  double originX = 0, originY = 0;
  double frameWidth = 1, frameHeight = 1;
  double imageWidth = 1, imageHeight = 1;
  bool hasImage = false;
};

// The newest successful look as a whole, for the commands that act on what was last seen: copied under the
// state lock, written only by `look` right after it stored the look.
struct LastLookState {
  std::string lookId;
  std::string rootRef;                  // the root the look observed
  std::optional<std::string> scopeRef;  // the element it was scoped to, if any
  std::string stateId;                  // the capture's "s-N"; empty when nothing was captured
  Look look;                            // its element references and geometry (image size included)
};

struct HelperState {
  std::deque<std::string> lookOrder;
  ReferenceTables refs;
  std::map<std::string, Json> rootsCache;  // root key -> root record
  std::unordered_map<std::string, Look> looks;
  std::uint64_t nextLookNumber = 1;
  std::optional<LastLookState> lastLook;
};

// The process-wide state behind the state lock.
using SharedHelperState = Poisonable<HelperState>;
using StateLock = SharedHelperState::Lock;

inline constexpr std::string_view kStateLockPoisoned = "helper state lock poisoned";

// The lock, or internal_error "helper state lock poisoned".
HelperResult<StateLock> lock_helper_state(SharedHelperState& shared);

HelperState new_helper_state();
ReferenceTables new_reference_tables();

HelperResult<std::string> next_look_id(SharedHelperState& shared);
HelperResult<void> store_look(SharedHelperState& shared, std::string const& look_id, Look look);
HelperResult<ElementRefEntry> resolve_element_ref(HelperState const& state, std::string const& look_id, std::string const& element_ref);
std::optional<std::pair<Look, ElementRefEntry>> find_look_element(HelperState const& state, std::string const& look_id,
                                                                  std::string const& element_ref);
// Takes the lock itself; nothing when it is poisoned or the reference resolves nowhere.
std::optional<std::pair<Look, ElementRefEntry>> resolve_scope(SharedHelperState& shared, std::string const& element_ref,
                                                              std::optional<std::string> const& base_look_id);

std::optional<std::uint64_t> parse_window_ref(std::string_view text);
std::optional<std::uint64_t> window_handle_for_ref(ReferenceTables const& tables, std::uint64_t number);
std::uint64_t window_number_for_handle(ReferenceTables& tables, std::uint64_t handle);

HelperError classify_uia_error(std::string message);
std::map<std::string, std::string> build_parent_map(Json const& element_records);
Json look_point_to_screen(Look const& look, double x, double y);
std::optional<Json> look_point_value(Look const& look, Json const& point);
std::string runtime_id_text(std::vector<std::int32_t> const& runtime_id);

// "window:{}" for a record with an integer `windowId`, else "meta:{kind}:{title}:{rootRef}".
std::string root_record_key(Json const& record);

}  // namespace pf
