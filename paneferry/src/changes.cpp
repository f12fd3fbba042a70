/*
 * Keeps a bounded, numbered queue of window changes that readers poll by process and cursor. Each
 * appeared or focused event also stores a record of the window, which later describes it when it
 * closes. The queue and the remembered records sit behind one lock; when it cannot be taken,
 * events are dropped and queries answer empty or false.
 */
#include "changes.h"

#include "window.h"

#include <string_view>

namespace pf {
namespace {

std::string_view change_name(WindowChange change) {
  switch (change) {
    case WindowChange::appeared:
      return "appeared";
    case WindowChange::closed:
      return "closed";
    case WindowChange::focused:
      return "focused";
  }
  return "appeared";
}

Json text_or(Json const& record, char const* key, char const* fallback) {
  auto const it = record.find(key);
  return it != record.end() && it->is_string() ? *it : Json(fallback);
}

}  // namespace

Json tracked_window_record(WindowHandle window, WindowFacts const& facts) {
  // The kind and modality come from the same rule as the listing's records.
  Json const listed = build_window_record(window, facts, 0, 0, false);
  return Json{
      {"kind", listed["kind"]},
      {"title", facts.title},
      {"pid", facts.pid},
      {"windowId", static_cast<std::int64_t>(window)},
      {"isModal", listed["isModal"]},
      {"metadata", {{"className", facts.class_name}, {"exStyle", facts.ex_style}}},
  };
}

void WindowChangeStore::record(WindowEvent const& event) {
  if (event.window == 0) {
    return;
  }
  auto lock = changes_.lock();
  if (!lock) {
    return;
  }
  Changes& changes = **lock;
  Json source;
  std::uint32_t pid = event.pid;
  // `extract` also forgets the window, so a second close without a pid is dropped. A pid carried
  // by the event wins over the remembered one.
  if (event.change == WindowChange::closed) {
    // A closed window can no longer say whose it was: what it told us when it appeared answers for it.
    if (auto const node = changes.tracked.extract(event.window)) {
      source = node.mapped();
      if (auto const remembered = source.find("pid"); pid == 0 && remembered != source.end() && remembered->is_number_unsigned()) {
        pid = remembered->get<std::uint32_t>();
      }
    }
    if (pid == 0) {
      return;
    }
    // The window was never tracked but the event names its process, so the close is still
    // reported, with a generic description.
    if (source.is_null()) {
      source = Json{{"kind", "window"}, {"title", ""}, {"pid", pid}, {"windowId", static_cast<std::int64_t>(event.window)}};
    }
  } else {
    if (pid == 0) {
      return;
    }
    WindowFacts facts = event.facts;
    facts.pid = pid;
    source = tracked_window_record(event.window, facts);
    // Focus events refresh the record too, so a close reports the title last seen.
    changes.tracked.insert_or_assign(event.window, source);
  }
  // Numbered under the lock, in queue order: a counter at 7 makes this entry 8, which a reader
  // with cursor 7 receives.
  std::uint64_t const number = counter_.load() + 1;
  counter_.store(number);
  auto const modal = source.find("isModal");
  auto const metadata = source.find("metadata");
  Json record = {
      {"change", change_name(event.change)},
      {"kind", text_or(source, "kind", "window")},
      {"title", text_or(source, "title", "")},
      {"pid", pid},
      {"isModal", modal != source.end() && modal->is_boolean() ? *modal : Json(false)},
      {"metadata", metadata != source.end() ? *metadata : Json::object()},
  };
  changes.queue.push_back(ChangeEntry{std::move(record), number, pid});
  // The oldest entries go first, so a reader that polls too rarely misses them without notice.
  while (changes.queue.size() > kMaxChanges) {
    changes.queue.pop_front();
  }
}

// Reading removes nothing, so the same cursor can be asked again and several readers do not
// disturb each other.
Json WindowChangeStore::changes_since(std::uint64_t cursor, std::uint32_t pid) {
  Json out = Json::array();
  auto lock = changes_.lock();
  if (!lock) {
    return out;
  }
  for (ChangeEntry const& entry : (*lock)->queue) {
    if (entry.number > cursor && entry.pid == pid) {
      out.push_back(entry.record);
    }
  }
  return out;
}

bool WindowChangeStore::tracks(WindowHandle window) {
  auto lock = changes_.lock();
  return lock && (*lock)->tracked.contains(window);
}

}  // namespace pf
