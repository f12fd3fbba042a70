#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "command/command_owners.gen.h"
#include "command/reply_shape.h"

namespace orv {

enum class CommandKind { Synchronous, Asynchronous };

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  CommandOwner owner;
  // One of the interface's start commands, served while the start-up work runs (the others wait for it).
  bool served_during_startup;
  // Only memory under short locks: answered on the main thread when no call is ahead of it (the dispatcher's
  // answers_at_once).
  bool cheap;
  // Members that carry bytes as arrays of integers: read straight into bytes, never as a document.
  std::span<std::string_view const> byte_members;
  // The member order of the records the reply answers (the dispatcher puts the reply in that order).
  ReplyShape const* reply;
};

}  // namespace orv

// kCommandCount, kLongestCommandName and kCommandTable: every command the interface may invoke, from the
// command declarations. Fixed at build time: nothing is added or removed while the program runs.
#include "command/command_table.gen.h"

namespace orv {

namespace command_table_detail {

// Table indices ordered by (name length, name), so that a lookup only compares names of the caller's length.
inline constexpr std::array<std::size_t, kCommandCount> kByLength = [] {
  std::array<std::size_t, kCommandCount> order{};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
    auto const& x = kCommandTable[a].name;
    auto const& y = kCommandTable[b].name;
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  return order;
}();

// kLengthStart[n] .. kLengthStart[n + 1] is the run of kByLength whose names have n bytes.
inline constexpr std::array<std::size_t, kLongestCommandName + 2> kLengthStart = [] {
  std::array<std::size_t, kLongestCommandName + 2> start{};
  std::size_t position = 0;
  for (std::size_t length = 0; length <= kLongestCommandName + 1; ++length) {
    while (position < kCommandCount && kCommandTable[kByLength[position]].name.size() < length) {
      ++position;
    }
    start[length] = position;
  }
  return start;
}();

}  // namespace command_table_detail

// Exact, case-sensitive match of all bytes; allocates nothing. The index is into kCommandTable.
constexpr std::optional<std::size_t> find_command(std::string_view name) {
  using namespace command_table_detail;
  if (name.size() > kLongestCommandName) {
    return std::nullopt;
  }
  auto const* first = kByLength.data() + kLengthStart[name.size()];
  auto const* last = kByLength.data() + kLengthStart[name.size() + 1];
  auto const* found =
      std::lower_bound(first, last, name, [](std::size_t index, std::string_view wanted) { return kCommandTable[index].name < wanted; });
  if (found == last || kCommandTable[*found].name != name) {
    return std::nullopt;
  }
  return *found;
}

}  // namespace orv
