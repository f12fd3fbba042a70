// The test application's widgets described once as a simulated tree, and the same extraction (the walk with its
// records, the outline and its element references) run over that tree and over the application's real AT-SPI
// tree under Xvfb: the two must agree widget for widget, field by field, as shown and with the File menu open.
//
// Compared: every record's role, label, automation id, value, password mark, truncation mark, parent and
// capabilities; the records' count and order (so their refs); the outline's tree, node for node, with every
// field the outline takes from a record; the element references' keys. Geometry is compared, after mapping to
// the window's origin, for the widgets whose rectangles the application reports ("geometry" lines); the
// toolkit lays out the others, so only their having a record is compared.
// Left out: class names (GTK sets no "class" attribute, so every element carries the toolkit's name) and
// runtime ids (numbers the toolkit gives its D-Bus objects); the combo box's label, value and invoke, which
// GTK shapes differently (paneferry/README.md).
#include <gtest/gtest.h>  // before Xlib, whose None and Bool macros it would trip over

#include "child_process.h"
#include "outline.h"
#include "roots.h"
#include "sim_elements.h"
#include "test_paths.h"
#include "uia.h"
#include "x11_desktop.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace pf {
namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::wait_until;

[[maybe_unused]] bool const x11_threads_ready = (prepare_x11_threads(), true);

constexpr char const* kParityTitle = "Paneferry Parity";
constexpr char const* kParityName = "Ada Lovelace";
constexpr char const* kParityPassword = "hunter2";
constexpr int kParityRows = 300;

// A widget's rectangle from its "geometry ID X Y WIDTH HEIGHT" line, relative to the window's origin.
ElementRect reported_rect(std::string const& line, std::int32_t origin_x, std::int32_t origin_y) {
  std::istringstream in(line);
  std::string word, id;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  in >> word >> id >> x >> y >> width >> height;
  EXPECT_TRUE(in && word == "geometry") << line;
  return ElementRect{x - origin_x, y - origin_y, x - origin_x + width, y - origin_y + height};
}

struct ParityLayout {
  std::int32_t width = 0, height = 0;              // the window's
  std::map<std::string, ElementRect> reported;     // by geometry id, relative to the window
};

// The test application's main window as the platform would show it: testapp.c, widget for widget, in the
// order its containers hold them.
class TestAppTree {
 public:
  explicit TestAppTree(ParityLayout const& layout) {
    std::size_t const window = add(std::nullopt, "window", kParityTitle, "main-window");
    elements_[window].rect = ElementRect{0, 0, layout.width, layout.height};
    std::size_t const box = add(window, "pane");

    // Menus: the bar's item is pressable and selectable; its closed menu's items are not on screen.
    std::size_t const bar = add(box, "unknown", "", "menu-bar");
    std::size_t const file = add(bar, "unknown", "File", "menu-file");
    pressable(file, {ElementPattern::invoke, ElementPattern::selection_item}, "click");
    for (auto const& [name, id] : {std::pair{"New", "menu-new"}, {"Open", "menu-open"}, {"Quit", "menu-quit"}}) {
      std::size_t const item = add(file, "menuItem", name, id);
      pressable(item, {ElementPattern::invoke, ElementPattern::selection_item}, "click");
      elements_[item].offscreen = true;
    }

    for (auto const& [label, id] : {std::pair{"Open dialog", "open-dialog"}, {"Open popup", "open-popup"}, {"Press me", "press-me"}}) {
      std::size_t const button = add(box, "button", label, id);
      pressable(button, {ElementPattern::invoke}, "click");
      elements_[button].focusable = true;
    }
    for (auto const& [role, label, id] : {std::tuple{"checkbox", "Remember", "check-remember"},
                                          {"radio", "Option A", "radio-a"}, {"radio", "Option B", "radio-b"}}) {
      std::size_t const toggle = add(box, role, label, id);
      pressable(toggle, {ElementPattern::toggle}, "click");
      elements_[toggle].focusable = true;
    }

    // Entries: a value to set and a text, and no press (their one action is the Enter key).
    for (char const* id : {"entry-name", "entry-password"}) {
      std::size_t const entry = add(box, "edit", "", id);
      SimElement& e = elements_[entry];
      e.patterns = {ElementPattern::value, ElementPattern::text, ElementPattern::legacy};
      e.text = "";
      e.focusable = true;
      e.password = std::string_view{id} == "entry-password";
    }

    // The combo box shows its choice as a value it does not let be written, and expands into a list.
    std::size_t const combo = add(box, "comboBox", "", "combo-color");
    elements_[combo].patterns = {ElementPattern::expand_collapse, ElementPattern::value};
    elements_[combo].value = "Red";
    elements_[combo].read_only = true;
    std::size_t const choices = add(combo, "unknown");
    elements_[choices].offscreen = true;
    for (char const* colour : {"Red", "Green", "Blue"}) {
      std::size_t const item = add(choices, "menuItem", colour);
      pressable(item, {ElementPattern::invoke, ElementPattern::selection_item}, "click");
      elements_[item].offscreen = true;
    }

    // The list: 300 selectable rows in a scrolled viewport; the rows below the viewport are not on screen.
    ElementRect const viewport = layout.reported.at("rows-scroll");
    ElementRect const first_row = layout.reported.at("row-0");
    std::size_t const scroller = add(box, "pane", "", "rows-scroll");
    elements_[scroller].patterns = {ElementPattern::scroll};
    elements_[scroller].focusable = true;
    std::size_t const port = add(scroller, "pane");
    std::size_t const list = add(port, "list", "", "rows");
    std::int32_t const row_height = first_row.bottom - first_row.top;
    for (int i = 0; i < kParityRows; ++i) {
      std::int32_t const top = first_row.top + i * row_height;
      bool const hidden = top >= viewport.bottom;
      std::size_t const row = add(list, "listItem");
      elements_[row].patterns = {ElementPattern::selection_item};
      elements_[row].focusable = true;
      elements_[row].offscreen = hidden;
      std::size_t const label = add(row, "text", fmt::format("Row {}", i));
      elements_[label].offscreen = hidden;
      if (i == 0) {
        elements_[row].rect = first_row;
      }
    }
    // The vertical bar is shown, a value the toolkit sets; the horizontal one has nothing to scroll and hides.
    std::size_t const vertical = add(scroller, "scrollBar");
    elements_[vertical].patterns = {ElementPattern::value};
    elements_[vertical].value = "0";
    elements_[add(scroller, "scrollBar")].offscreen = true;

    for (auto const& [id, rect] : layout.reported) {
      for (SimElement& e : elements_) {
        if (e.automation_id == id) {
          e.rect = rect;
        }
      }
    }
  }

  std::vector<SimElement> take() { return std::move(elements_); }

 private:
  std::size_t add(std::optional<std::size_t> parent, std::string role, std::string name = {}, std::string id = {}) {
    SimElement e;
    e.parent = parent;
    e.runtime_id = std::vector<std::int32_t>{1, static_cast<std::int32_t>(elements_.size())};
    e.role = std::move(role);
    e.name = std::move(name);
    e.automation_id = std::move(id);
    e.class_name = "gtk";
    e.rect = ElementRect{0, 0, 1, 1};  // laid out by the toolkit: compared only where the application reports it
    elements_.push_back(std::move(e));
    return elements_.size() - 1;
  }
  void pressable(std::size_t element, std::set<ElementPattern> patterns, std::string action) {
    patterns.insert(ElementPattern::legacy);
    elements_[element].patterns = std::move(patterns);
    elements_[element].default_action = std::move(action);
  }

  std::vector<SimElement> elements_;
};

struct Extraction {
  std::vector<Json> records;
  Outline outline;
};

// The entries filled the same way on both sides.
void fill_entries(ElementSession& session) {
  for (auto const& [id, text] : {std::pair{"entry-name", kParityName}, {"entry-password", kParityPassword}}) {
    auto const set = set_element_value(session, {}, id, text);
    EXPECT_TRUE(set && set->read_back) << id << ": " << (set ? "no value pattern" : set.error());
  }
}

// The walk and the outline.
Extraction extract(ElementSession& session, OutlineGeometry const& geometry) {
  Extraction out;
  ReferenceTables tables = new_reference_tables();
  auto records = extract_uia_tree(session, session.root(), tables);
  EXPECT_TRUE(records) << records.error();
  out.records = records.value_or(std::vector<Json>{});
  out.outline = build_outline("@w1", "look_1", "window", Json{{"title", kParityTitle}}, out.records, geometry);
  return out;
}

// Fields GTK shapes in its own way, per widget (paneferry/README.md).
std::set<std::string> const& parity_unreported(std::string const& identifier) {
  static std::set<std::string> const none;
  // GTK's combo box names itself after its choice, has no Value and opens its list by a "press" action.
  static std::set<std::string> const combo{"label", "title", "value", "text", "canInvoke"};
  return identifier == "combo-color" ? combo : none;
}

std::string record_name(Json const& record) {
  for (char const* key : {"automationId", "identifier", "label", "title"}) {
    if (record.contains(key) && record[key].is_string() && !record[key].get<std::string>().empty()) {
      return fmt::format("{} {}", record.value("ref", ""), record[key].get<std::string>());
    }
  }
  return fmt::format("{} ({})", record.value("ref", ""), record.value("role", ""));
}

class ParityDiff {
 public:
  void field(std::string const& where, std::string const& key, Json const& sim, Json const& real) {
    if (sim != real) {
      lines_.push_back(fmt::format("  {}: {}: sim {}, AT-SPI {}", where, key, sim.dump(), real.dump()));
    }
  }
  void note(std::string line) { lines_.push_back("  " + std::move(line)); }
  bool empty() const { return lines_.empty(); }
  std::string text() const {
    std::string all = fmt::format("{} difference(s) between the sim's extraction and the AT-SPI one:\n", lines_.size());
    for (auto const& line : lines_) {
      all += line + "\n";
    }
    return all;
  }

 private:
  std::vector<std::string> lines_;
};

// A record's parent, named by the parent's record ref; empty when no record has the parent's runtime id.
std::map<std::string, std::string> parent_refs(std::vector<Json> const& records) {
  std::map<std::string, std::string> ref_of_runtime_id;
  for (Json const& r : records) {
    ref_of_runtime_id[r["runtimeId"].dump()] = r["ref"];
  }
  std::map<std::string, std::string> parents;
  for (Json const& r : records) {
    auto const found = ref_of_runtime_id.find(r["parentRuntimeId"].dump());
    parents[r["ref"]] = found == ref_of_runtime_id.end() ? std::string{} : found->second;
  }
  return parents;
}

// The AT-SPI records' bounds are on the screen, the sim's relative to the window: `origin` maps the first.
void compare_records(std::vector<Json> const& sim, std::vector<Json> const& real, std::set<std::string> const& reported,
                     std::pair<std::int32_t, std::int32_t> origin, ParityDiff& diff) {
  if (sim.size() != real.size()) {
    diff.note(fmt::format("records: sim {}, AT-SPI {}", sim.size(), real.size()));
  }
  auto const sim_parents = parent_refs(sim);
  auto const real_parents = parent_refs(real);
  for (std::size_t i = 0; i < std::min(sim.size(), real.size()); ++i) {
    Json const& s = sim[i];
    Json const& r = real[i];
    std::string const where = record_name(s);
    std::string const id = s.value("automationId", "");
    auto const& skip = parity_unreported(id);
    for (char const* key : {"ref", "role", "label", "automationId", "isPassword"}) {
      if (!skip.contains(key)) {
        diff.field(where, key, s[key], r[key]);
      }
    }
    // A password's text is the application's to show (GTK answers its invisible characters); the outline
    // below proves neither side lets it through.
    if (!s.value("isPassword", false) && !skip.contains("value")) {
      diff.field(where, "value", s["value"], r["value"]);
    }
    diff.field(where, "truncated", s.value("truncated", false), r.value("truncated", false));
    diff.field(where, "parent", sim_parents.at(s["ref"]), real_parents.at(r["ref"]));
    for (auto const& [key, value] : s["capabilities"].items()) {
      if (!skip.contains(key)) {
        diff.field(where, "capabilities." + key, value, r["capabilities"].value(key, Json()));
      }
    }
    if (reported.contains(id)) {
      Json mapped = r["bounds"];
      mapped["x"] = mapped["x"].get<std::int32_t>() - origin.first;
      mapped["y"] = mapped["y"].get<std::int32_t>() - origin.second;
      diff.field(where, "bounds", s["bounds"], mapped);
    }
  }
}

void compare_nodes(Json const& sim, Json const& real, std::set<std::string> const& reported, ParityDiff& diff) {
  std::string const where = "outline " + record_name(sim);
  std::string const id = sim.value("identifier", "");
  auto const& skip = parity_unreported(id);
  for (char const* key : {"ref", "role", "identifier", "title", "value", "canPress", "canFocus", "canSetValue", "canScroll",
                          "isTextInput", "offscreen", "truncated", "text"}) {
    if (skip.contains(key)) {
      continue;
    }
    if (std::string_view{key} == "text") {
      // The text entries' rectangles are the element's, compared below where reported.
      auto const strings = [](Json const& node) {
        std::vector<std::string> out;
        for (Json const& t : node["text"]) {
          out.push_back(t["string"]);
        }
        return Json(out);
      };
      diff.field(where, key, strings(sim), strings(real));
    } else {
      diff.field(where, key, sim[key], real[key]);
    }
  }
  if (reported.contains(id)) {
    diff.field(where, "rect", sim["rect"], real["rect"]);
  }
  auto const names = [](Json const& node) {
    std::vector<std::string> out;
    for (Json const& child : node["children"]) {
      out.push_back(record_name(child));
    }
    return Json(out);
  };
  if (sim["children"].size() != real["children"].size()) {
    diff.field(where, "children", names(sim), names(real));
  }
  for (std::size_t i = 0; i < std::min(sim["children"].size(), real["children"].size()); ++i) {
    compare_nodes(sim["children"][i], real["children"][i], reported, diff);
  }
}

// Every difference of records, outline and element references; empty when the two extractions agree.
ParityDiff compare_extractions(Extraction const& sim, Extraction const& real, std::set<std::string> const& reported,
                               std::pair<std::int32_t, std::int32_t> origin) {
  ParityDiff diff;
  compare_records(sim.records, real.records, reported, origin, diff);
  compare_nodes(sim.outline.root, real.outline.root, reported, diff);
  std::vector<std::string> sim_refs, real_refs;
  for (auto const& [ref, entry] : sim.outline.element_refs) {
    sim_refs.push_back(ref);
  }
  for (auto const& [ref, entry] : real.outline.element_refs) {
    real_refs.push_back(ref);
  }
  diff.field("element references", "keys", sim_refs, real_refs);
  return diff;
}

bool has_record(Extraction const& extraction, std::string const& id) {
  return std::ranges::any_of(extraction.records, [&](Json const& r) { return r["automationId"] == id; });
}

TEST(PaneferryElementParity, TheTestApplicationExtractsAsItsSimulatedTree) {
  X11Desktop desktop;
  ASSERT_TRUE(desktop.available());
  HelperContext context(desktop);
  Child app({PANEFERRY_TESTAPP, "--title", kParityTitle}, ChildOptions{.piped = true});
  std::map<std::string, std::string> lines;
  for (char const* id : {"press-me", "entry-name", "rows-scroll", "row-0"}) {
    lines[id] = app.read_line(fmt::format("geometry {} ", id));
    ASSERT_FALSE(lines[id].empty()) << "no geometry of " << id;
  }

  WindowHandle window = 0;
  Json bounds;
  ASSERT_TRUE(wait_until([&] {
    auto listing = list_roots(context, Json{{"pid", app.pid()}});
    if (!listing || (*listing)["roots"].empty()) {
      return false;
    }
    window = (*listing)["roots"][0]["windowId"].get<WindowHandle>();
    bounds = (*listing)["roots"][0]["bounds"];
    return true;
  }));
  auto const origin_x = bounds["x"].get<std::int32_t>();
  auto const origin_y = bounds["y"].get<std::int32_t>();
  ParityLayout layout{.width = bounds["width"], .height = bounds["height"], .reported = {}};
  std::set<std::string> reported;
  for (auto const& [id, line] : lines) {
    layout.reported[id] = reported_rect(line, origin_x, origin_y);
    reported.insert(id);
  }
  OutlineGeometry const on_screen{.frame_x = static_cast<double>(origin_x), .frame_y = static_cast<double>(origin_y),
                                  .image_width = static_cast<double>(layout.width), .image_height = static_cast<double>(layout.height),
                                  .frame_width = static_cast<double>(layout.width), .frame_height = static_cast<double>(layout.height)};
  OutlineGeometry relative = on_screen;
  relative.frame_x = 0;
  relative.frame_y = 0;

  // The application registers with the accessibility bus a little after its window maps.
  ASSERT_TRUE(wait_until([&] {
    std::optional<ElementId> found;
    auto const ran = desktop.with_elements(window, [&](ElementSession& s) { found = s.find_first_by_automation_id(s.root(), "press-me"); });
    return ran && found;
  })) << "no accessible tree for the test application";
  Extraction real;
  auto const ran = desktop.with_elements(window, [&](ElementSession& session) {
    fill_entries(session);
    real = extract(session, on_screen);
  });
  ASSERT_TRUE(ran) << ran.error();

  SimElementSession sim_session(TestAppTree(layout).take());
  fill_entries(sim_session);
  Extraction const sim = extract(sim_session, relative);

  // The rows below the viewport are left out of the walk: they take none of the record limit, which the
  // rows outnumber, so nothing is cut and the scroll bar after them still has its record.
  auto const rows = std::ranges::find_if(sim.records, [](Json const& r) { return r["automationId"] == "rows"; });
  ASSERT_NE(rows, sim.records.end());
  EXPECT_FALSE(rows->contains("truncated"));
  EXPECT_EQ(sim.records.back()["role"], "scrollBar");

  ParityDiff const closed = compare_extractions(sim, real, reported, {origin_x, origin_y});
  EXPECT_TRUE(closed.empty()) << closed.text();

  // Neither outline carries the password, though both entries hold it.
  for (Outline const* side : {&sim.outline, &std::as_const(real).outline}) {
    EXPECT_EQ(side->root.dump().find(kParityPassword), std::string::npos);
  }
  EXPECT_NE(real.outline.root.dump().find(kParityName), std::string::npos);

  // With the File menu open its items take records, under the item that opened it.
  auto const press_file = [](ElementSession& s) {
    auto const pressed = press_element(s, {}, "menu-file");
    ASSERT_TRUE(pressed) << pressed.error();
    EXPECT_EQ(pressed->kind, ElementPressKind::Invoke);
  };
  press_file(sim_session);
  ASSERT_TRUE(desktop.with_elements(window, press_file));
  for (SimElement& e : sim_session.elements()) {
    if (e.automation_id == "menu-new" || e.automation_id == "menu-open" || e.automation_id == "menu-quit") {
      e.offscreen = false;  // the menu shows them; where is the toolkit's to say
    }
  }
  Extraction const sim_open = extract(sim_session, relative);
  ASSERT_TRUE(has_record(sim_open, "menu-quit"));
  Extraction real_open;
  ASSERT_TRUE(wait_until([&] {
    auto const opened = desktop.with_elements(window, [&](ElementSession& session) { real_open = extract(session, on_screen); });
    return opened && has_record(real_open, "menu-quit");
  })) << "the File menu did not open";
  ParityDiff const open = compare_extractions(sim_open, real_open, reported, {origin_x, origin_y});
  EXPECT_TRUE(open.empty()) << open.text();
}

}  // namespace
}  // namespace pf
