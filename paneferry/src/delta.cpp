#include "delta.h"

#include <set>

namespace pf {
namespace {

std::set<std::string> root_keys(RootSnapshot const& snapshot) {
  std::set<std::string> keys;
  for (auto const& [key, root] : snapshot.roots) {
    keys.insert(key);
  }
  return keys;
}

Json text_field(Json const& record, char const* key) {
  if (record.is_object()) {
    if (auto const it = record.find(key); it != record.end() && it->is_string()) {
      return *it;
    }
  }
  return Json("");
}

bool is_focused(Json const& root) {
  if (!root.is_object()) {
    return false;
  }
  auto const it = root.find("isFocused");
  return it != root.end() && it->is_boolean() && it->get<bool>();
}

Json app_focus_record(std::uint32_t pid) {
  return Json{{"change", "focused"}, {"kind", "app"}, {"title", "Foreground app"}, {"pid", pid}};
}

bool same_field(Json const& a, Json const& b, char const* key) {
  auto const ia = a.find(key);
  auto const ib = b.find(key);
  if (ia == a.end() || ib == b.end()) {
    return (ia == a.end()) == (ib == b.end());
  }
  return *ia == *ib;
}

}  // namespace

Json root_change_record(std::string const& change, Json const& root) {
  Json const kind = root.is_object() && root.contains("kind") && root["kind"].is_string() ? root["kind"] : Json("window");
  Json record = {
      {"change", change},
      {"kind", kind},
      {"ref", text_field(root, "rootRef")},
      {"title", text_field(root, "title")},
      {"pid", 0},
  };
  if (root.is_object()) {
    if (auto const pid = root.find("pid"); pid != root.end() && pid->is_number_unsigned()) {
      record["pid"] = *pid;
    }
    if (auto const modal = root.find("isModal"); modal != root.end() && modal->is_boolean()) {
      record["isModal"] = *modal;
    }
    if (auto const metadata = root.find("metadata"); metadata != root.end()) {
      record["metadata"] = *metadata;
    }
  }
  return record;
}

HelperResult<SettleResult> wait_for_root_delta(HelperContext& context, std::uint32_t pid, RootSnapshot const& before,
                                               std::uint64_t cursor) {
  Clock& clock = context.desktop.clock();
  std::set<std::string> const before_keys = root_keys(before);
  auto const deadline = clock.now() + kRootDeltaWait;
  auto current = snapshot_roots(context, pid);
  if (!current) {
    return std::unexpected(current.error());
  }
  while (true) {
    if (clock.now() >= deadline) {
      return SettleResult{std::move(*current), "snapshot", Json::array()};
    }
    current = snapshot_roots(context, pid);
    if (!current) {
      return std::unexpected(current.error());
    }
    if (root_keys(*current) != before_keys || current->foregroundPid != before.foregroundPid ||
        !context.changes.changes_since(cursor, pid).empty()) {
      break;
    }
    clock.sleep_for(kRootDeltaPoll);
  }
  for (int i = 0; i < kRootDeltaSettleSnapshots; ++i) {
    clock.sleep_for(kRootDeltaSettle);
    current = snapshot_roots(context, pid);
    if (!current) {
      return std::unexpected(current.error());
    }
  }
  Json changes = context.changes.changes_since(cursor, pid);
  std::string source = changes.empty() ? "win-poll" : "win-event+snapshot";
  return SettleResult{std::move(*current), std::move(source), std::move(changes)};
}

Json root_delta(RootSnapshot const& before, RootSnapshot const& after, std::uint32_t pid, Json const& window_changes) {
  Json delta = Json::array();
  for (auto const& [key, root] : after.roots) {
    if (!before.roots.contains(key)) {
      delta.push_back(root_change_record("appeared", root));
    }
  }
  for (auto const& [key, root] : before.roots) {
    if (!after.roots.contains(key)) {
      delta.push_back(root_change_record("closed", root));
    }
  }
  for (auto const& [key, root] : after.roots) {
    if (!is_focused(root)) {
      continue;
    }
    auto const earlier = before.roots.find(key);
    if (earlier == before.roots.end() || !is_focused(earlier->second)) {
      delta.push_back(root_change_record("focused", root));
    }
  }
  auto const b = before.foregroundPid;
  auto const a = after.foregroundPid;
  if (b && !a) {
    delta.push_back(app_focus_record(0));
  } else if (a && *a != pid && (!b || *b != *a)) {
    delta.push_back(app_focus_record(*a));
  }
  if (window_changes.is_array()) {
    for (Json const& change : window_changes) {
      bool duplicate = false;
      for (Json const& said : delta) {
        if (change.is_object() && same_field(change, said, "change") && same_field(change, said, "kind") &&
            same_field(change, said, "title") && same_field(change, said, "pid")) {
          duplicate = true;
          break;
        }
      }
      if (!duplicate) {
        delta.push_back(change);
      }
    }
  }
  return delta;
}

}  // namespace pf
