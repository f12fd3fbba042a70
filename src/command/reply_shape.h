#pragma once

#include <span>
#include <string_view>

#include "support/json.h"

namespace orv {

struct ReplyShape;

// One member of a record reply: its key and the shape of its value.
struct ReplyMember {
  std::string_view key;
  ReplyShape const* shape;
};

// What a reply's records look like, from the command declarations: the members of an object in the order the
// reply answers them. A leaf (no members) leaves its value as it is; a list takes the shape of its elements.
struct ReplyShape {
  std::span<ReplyMember const> members;
};

// The reply with every object of a declared record in its declared member order: the declared members first,
// then any others in the order they came. A body that built a sorted `Json` answers in the declared order too.
OrderedJson order_reply(OrderedJson reply, ReplyShape const& shape);

}  // namespace orv
