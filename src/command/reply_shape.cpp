/*
 * Rebuilds a reply recursively in its declared member order; declared members that the reply lacks
 * are skipped, not added as null.
 */
#include "command/reply_shape.h"

#include <utility>

namespace orv {

OrderedJson order_reply(OrderedJson reply, ReplyShape const& shape) {
  if (shape.members.empty()) {
    return reply;
  }
  if (reply.is_array()) {
    for (auto& element : reply) {
      element = order_reply(std::move(element), shape);
    }
    return reply;
  }
  if (!reply.is_object()) {
    return reply;
  }
  OrderedJson ordered = OrderedJson::object();
  for (auto const& member : shape.members) {
    auto found = reply.find(member.key);
    if (found != reply.end()) {
      ordered[std::string(member.key)] = order_reply(std::move(*found), *member.shape);
    }
  }
  // Members moved out above still have their keys in the reply, so the contains test keeps their
  // moved-from values from overwriting the ordered ones.
  for (auto& [key, value] : reply.items()) {
    if (!ordered.contains(key)) {
      ordered[key] = std::move(value);
    }
  }
  return ordered;
}

}  // namespace orv
