// The event lists of raw input actions, recorded by the simulated desktop call by call.
#include "input.h"
#include "sim_desktop.h"

#include <gtest/gtest.h>

namespace pf {
namespace {

using namespace input_flags;
using Call = SimDesktop::InputCall;

// Button events leave data at 0; the scroll cases put the signed wheel amount there.
InputEvent mouse(std::uint32_t flags, std::int32_t data = 0) { return InputEvent{InputEvent::Kind::mouse, flags, data, 0, 0}; }
InputEvent down(std::uint16_t key) { return InputEvent{InputEvent::Kind::keyboard, 0, 0, key, 0}; }
InputEvent up(std::uint16_t key) { return InputEvent{InputEvent::Kind::keyboard, kKeyUp, 0, key, 0}; }
// Text travels as UTF-16 units with the key field at 0, while down and up fill the key and leave
// the unit at 0. A character beyond U+FFFF needs two units, each with its own press and release.
InputEvent unit(std::uint16_t u, bool is_up) { return InputEvent{InputEvent::Kind::keyboard, kUnicode | (is_up ? kKeyUp : 0U), 0, 0, u}; }
// A recorded call is either a cursor position with no events or an event list with no position. An
// empty event list still counts as a call, which is how typing empty text differs from sending
// nothing.
Call cursor(std::int32_t x, std::int32_t y) { return Call{std::pair{x, y}, {}}; }
Call events(std::vector<InputEvent> list) { return Call{std::nullopt, std::move(list)}; }

// The coordinates are Json rather than numbers so that cases can also pass fractions, huge values
// or a text such as "1".
Json at(Json x, Json y) { return Json{{"resolvedPoint", {{"x", x}, {"y", y}}}}; }

// The whole call list is compared, so order and grouping count as much as content. In a key chord
// each key but the last is pressed in a call of its own, the last is pressed and released in one
// call, and the held keys come up in reverse order.
TEST(InputActions, EachActionSendsItsExactCalls) {
  // The fraction in the last point shows that drag rounds as clicks do: 5.5 becomes 6.
  Json const path3 = {{"resolvedPath", Json::array({{{"x", 1}, {"y", 2}}, {{"x", 3}, {"y", 4}}, {{"x", 5.5}, {"y", 6}}})}};
  struct Case {
    char const* name;
    char const* action;
    // Mistyped parameters do not fail here: a text of 5 types as empty text, and a scrollY of "3"
    // turns no wheel. The button "Right" clicks left, although key names such as "Ctrl" and "F12"
    // are accepted with capitals, and "f+05" is read as F5, key 0x74.
    Json params;
    // The point is optional for setText: with one it clicks there before selecting everything with
    // Ctrl+A and typing, without one it starts at the selection.
    Json act_args;
    // One scroll unit is 120 wheel units. scrollY changes sign, so 1.5 gives -180 and -2 gives
    // 240, while scrollX keeps it, so 0.5 gives 60. When both are set the vertical event comes
    // first in the same list, and an axis at 0 adds no event.
    std::vector<Call> calls;
    // A null record skips the comparison of the answer. Where it is checked, click, scroll and
    // setText repeat the grounding passed in, while typeText, keypress and moveMouse report
    // "coordinates" whatever was passed.
    Json record;
  } const cases[] = {
      {"middle click", "click", {{"button", "middle"}}, at(10, 20), {cursor(10, 20), events({mouse(kMiddleDown), mouse(kMiddleUp)})},
       {{"outcome", "unknown"}, {"performed", {{"grounding", "g"}, {"delivery", "hid"}}}}},
      {"Right is left, halves round away from zero", "press", {{"button", "Right"}}, at(10.5, -3.5),
       {cursor(11, -4), events({mouse(kLeftDown), mouse(kLeftUp)})}, nullptr},
      {"huge coordinates saturate", "click", Json::object(), at(1e12, -1e12),
       {cursor(INT32_MAX, INT32_MIN), events({mouse(kLeftDown), mouse(kLeftUp)})}, nullptr},
      {"scroll 1.5 down", "scroll", {{"scrollY", 1.5}}, at(0, 0), {cursor(0, 0), events({mouse(kWheel, -180)})}, nullptr},
      {"scroll left", "scroll", {{"scrollY", 0}, {"scrollX", -1}}, at(0, 0), {cursor(0, 0), events({mouse(kHorizontalWheel, -120)})},
       nullptr},
      {"scroll both ways", "scroll", {{"scrollY", -2}, {"scrollX", 0.5}, }, at(0, 0),
       {cursor(0, 0), events({mouse(kWheel, 240), mouse(kHorizontalWheel, 60)})}, nullptr},
      {"scroll nothing", "scroll", {{"scrollY", "3"}}, at(0, 0), {cursor(0, 0)},
       {{"outcome", "unknown"}, {"performed", {{"grounding", "g"}, {"delivery", "hid"}}}}},
      {"letter and emoji", "typeText", {{"text", "a\xF0\x9F\x98\x80"}}, Json::object(),
       {events({unit('a', false), unit('a', true), unit(0xD83D, false), unit(0xD83D, true), unit(0xDE00, false), unit(0xDE00, true)})},
       {{"outcome", "unknown"}, {"performed", {{"grounding", "coordinates"}, {"delivery", "hid"}}}}},
      {"line feed typed as a character", "typeText", {{"text", "\n"}}, Json::object(), {events({unit('\n', false), unit('\n', true)})},
       nullptr},
      {"empty text", "typeText", {{"text", 5}}, Json::object(), {events({})}, nullptr},
      {"setText without a point", "setText", {{"text", "hi"}}, Json::object(),
       {events({down(0x11)}), events({down(0x41), up(0x41)}), events({up(0x11)}),
        events({unit('h', false), unit('h', true), unit('i', false), unit('i', true)})},
       {{"outcome", "unknown"}, {"performed", {{"grounding", "g"}, {"delivery", "hid"}}}, {"evidence", {{"value", "hi"}}}}},
      {"setText with a point clicks first", "setText", Json::object(), at(5, 6),
       {cursor(5, 6), events({mouse(kLeftDown), mouse(kLeftUp)}), events({down(0x11)}), events({down(0x41), up(0x41)}),
        events({up(0x11)}), events({})},
       nullptr},
      {"ctrl shift t", "keypress", {{"keys", {"Ctrl", "Shift", "t"}}}, Json::object(),
       {events({down(0x11)}), events({down(0x10)}), events({down(0x54), up(0x54)}), events({up(0x10)}), events({up(0x11)})},
       {{"outcome", "unknown"}, {"performed", {{"grounding", "coordinates"}, {"delivery", "hid"}}}}},
      {"numbers are skipped", "keypress", {{"keys", Json::array({"ctrl", 5, "v"})}}, Json::object(),
       {events({down(0x11)}), events({down(0x56), up(0x56)}), events({up(0x11)})}, nullptr},
      {"one key", "keypress", {{"keys", {"F12"}}}, Json::object(), {events({down(0x7B), up(0x7B)})}, nullptr},
      {"function keys and digits", "keypress", {{"keys", {"f+05", "f", "1"}}}, Json::object(),
       {events({down(0x74)}), events({down(0x46)}), events({down(0x31), up(0x31)}), events({up(0x46)}), events({up(0x74)})}, nullptr},
      {"punctuation through the layout", "keypress", {{"keys", {"ctrl", "."}}}, Json::object(),
       {events({down(0x11)}), events({down(0xBE), up(0xBE)}), events({up(0x11)})}, nullptr},
      {"a shifted character holds Shift", "keypress", {{"keys", {"ctrl", "+"}}}, Json::object(),
       {events({down(0x11)}), events({down(0x10)}), events({down(0xBB), up(0xBB)}), events({up(0x10)}), events({up(0x11)})}, nullptr},
      {"moveMouse", "moveMouse", Json::object(), at(7, 8), {cursor(7, 8)},
       {{"outcome", "unknown"}, {"performed", {{"grounding", "coordinates"}, {"delivery", "hid"}}}}},
      {"drag along three points", "drag", Json::object(), path3,
       {cursor(1, 2), events({mouse(kLeftDown)}), cursor(3, 4), cursor(6, 6), events({mouse(kLeftUp)})}, nullptr},
  };
  for (auto const& c : cases) {
    // A new desktop for each case keeps the recorded calls of one case out of the next.
    SimDesktop desktop;
    auto const result = perform_input_action(desktop, c.action, c.params, c.act_args, "g");
    // This has to stop the test, because the result is dereferenced below.
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    EXPECT_EQ(desktop.input_calls(), c.calls) << c.name;
    if (!c.record.is_null()) {
      EXPECT_EQ(*result, c.record) << c.name;
    }
  }
}

// Arguments are checked in full before the first call. The chord of "ctrl" and "Hyper" presses
// nothing although "ctrl" is valid, and a drag whose second point lacks y does not move the cursor
// to the first; otherwise a refusal could leave a key held.
TEST(InputActions, RefusalsSendNothing) {
  struct Case {
    char const* action;
    Json params;
    Json act_args;
    // press shares the message of click. A keys value that is no array and an array with no text
    // in it are told apart by message, and only an unknown action has the code
    // unsupported_command; "Click" is unknown because action names are case-sensitive.
    HelperError error;
  } const cases[] = {
      {"click", Json::object(), Json{{"resolvedPoint", {{"x", 1}}}}, {"click requires resolvedPoint", HelperErrorCode::invalid_request}},
      {"press", Json::object(), at("1", 2), {"click requires resolvedPoint", HelperErrorCode::invalid_request}},
      {"scroll", Json::object(), Json::object(), {"scroll requires resolvedPoint", HelperErrorCode::invalid_request}},
      {"moveMouse", Json::object(), Json::object(), {"moveMouse requires resolvedPoint", HelperErrorCode::invalid_request}},
      {"keypress", {{"keys", "ctrl"}}, Json::object(), {"keypress requires keys", HelperErrorCode::invalid_request}},
      {"keypress", {{"keys", {5}}}, Json::object(), {"keypress requires at least one key", HelperErrorCode::invalid_request}},
      {"keypress", {{"keys", {"ctrl", "Hyper"}}}, Json::object(), {"Unsupported key 'Hyper'", HelperErrorCode::invalid_request}},
      {"keypress", {{"keys", {"f25"}}}, Json::object(), {"Unsupported key 'f25'", HelperErrorCode::invalid_request}},
      {"keypress", {{"keys", {"f0"}}}, Json::object(), {"Unsupported key 'f0'", HelperErrorCode::invalid_request}},
      {"keypress", {{"keys", {"\xC3\xA9"}}}, Json::object(), {"Unsupported key '\xC3\xA9'", HelperErrorCode::invalid_request}},
      {"drag", Json::object(), Json::object(), {"drag requires resolvedPath", HelperErrorCode::invalid_request}},
      {"drag", Json::object(), Json{{"resolvedPath", {{{"x", 1}, {"y", 1}}, {{"x", 1}}}}}, {"point requires x and y", HelperErrorCode::invalid_request}},
      {"drag", Json::object(), Json{{"resolvedPath", {{{"x", 1}, {"y", 1}}}}}, {"drag requires at least two points", HelperErrorCode::invalid_request}},
      {"doubleClick", Json::object(), at(1, 1), {"Unsupported Windows action 'doubleClick'", HelperErrorCode::unsupported_command}},
      {"Click", Json::object(), at(1, 1), {"Unsupported Windows action 'Click'", HelperErrorCode::unsupported_command}},
  };
  for (auto const& c : cases) {
    SimDesktop desktop;
    EXPECT_EQ(perform_input_action(desktop, c.action, c.params, c.act_args, "g").error(), c.error) << c.action << " " << c.params;
    EXPECT_TRUE(desktop.input_calls().empty()) << c.action;
  }
}

TEST(InputActions, ShortInsertionFailsAndHeldKeysAreReleased) {
  SimDesktop desktop;
  // At most one event per call goes in. The single presses of ctrl and shift still succeed as 1/1,
  // and the first call with two events, the press and release of t, fails as 1/2.
  desktop.limit_input(1);
  auto const result = perform_input_action(desktop, "keypress", Json{{"keys", {"ctrl", "shift", "t"}}}, Json::object(), "g");
  EXPECT_EQ(result.error(), (HelperError{"Input failed: SendInput inserted 1/2 events", HelperErrorCode::capture_failed}));
  // The third list holds only the event that was inserted. The modifiers are released after the
  // failure, again in reverse order.
  EXPECT_EQ(desktop.input_calls(), (std::vector<Call>{events({down(0x11)}), events({down(0x10)}), events({down(0x54)}),
                                                      events({up(0x10)}), events({up(0x11)})}));

  SimDesktop stuck;
  // Here the failure is a given message instead of a short count. It comes back behind the same
  // prefix, and the click ends before its button events.
  stuck.limit_input(std::nullopt, "cursor is grabbed");
  EXPECT_EQ(perform_input_action(stuck, "click", Json::object(), at(1, 1), "g").error(),
            (HelperError{"Input failed: cursor is grabbed", HelperErrorCode::capture_failed}));
  EXPECT_TRUE(stuck.input_calls().empty());
}

}  // namespace
}  // namespace pf
