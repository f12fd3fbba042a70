// Raw input lines through the whole frame (reader, queue, workers, writer) to the exact response lines.
#include "frame.h"
#include "sim_desktop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace pf {
namespace {

// Pushes raw bytes through run_request_loop and compares the bytes that come out, which pins the
// exact wording, member order and line endings of the responses. This helper puts the input into a
// temporary file, runs the loop on the two file descriptors until the input is drained, then reads
// back what was written; invalid builds the expected refusal of a malformed request. Tests build a
// simulated desktop first and a helper context on top of it. The overlong-line test repeats the
// file handling itself because it needs its own line limit.
std::string run_lines(HelperContext& context, std::string const& input) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  // The loop reads the descriptor and not the stream, so bytes still in the stream's buffer would
  // never reach it. The rewind that follows puts the shared file position back to the start.
  std::fflush(in);
  std::rewind(in);
  EXPECT_EQ(run_request_loop(context, FrameOptions{.input_fd = fileno(in), .output_fd = fileno(out)}), FrameEnd::drained);
  std::string output;
  ::lseek(fileno(out), 0, SEEK_SET);
  char buffer[4096];
  // Read through the descriptor because the loop wrote through it. The count is signed, so both
  // the 0 at the end of the file and the -1 of an error stop the loop.
  for (ssize_t n; (n = ::read(fileno(out), buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  std::fclose(in);
  std::fclose(out);
  return output;
}

std::string invalid(std::string const& id, std::string const& message) {
  // Doubled braces are how fmt writes a single one. The message goes in as it stands, so callers
  // must pass it already escaped for JSON, as the trailing-text case does with its quotes.
  return fmt::format(R"({{"protocolVersion":4,"id":"{}","ok":false,"error":{{"message":"Invalid request: {}","code":"invalid_request"}}}})", id,
                     message) +
         "\n";
}

TEST(FrameLines, EachLineGivesItsExactResponse) {
  // Carries the id r1, so each case that expects it must send that id. The pid is this process's
  // own, because the loop runs inside the test.
  std::string const diagnostics = fmt::format(
      R"({{"protocolVersion":4,"id":"r1","ok":true,"result":{{"accessibility":true,"arch":"x86_64","architectureVersion":1,)"
      R"("invariants":["state-scoped-observations","bounded-observation-history","multi-root-forest","progressive-disclosure",)"
      R"("atomic-physical-input","concurrent-requests","transactional-batching"],"os":"linux","pid":{},"protocolVersion":4,)"
      R"("screenRecording":true}}}})"
      "\n",
      ::getpid());
  // `levels` containers in all: the request object and the arrays nested in its args.
  auto const nested = [](std::size_t levels) {
    // One level is the request object, so 128 gives 127 nested arrays. levels must be at least 1,
    // since 0 would wrap round in the unsigned subtraction.
    return std::string(R"({"protocolVersion":4,"id":"r1","cmd":"diagnostics","args":)") + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  struct Case {
    char const* name;
    std::string line;
    // The whole output with its line feed, or empty for a blank line, which gets no answer.
    std::string response;
  } const cases[] = {
      {"blank", "\n", ""},
      {"spaces, tabs and a no-break space", " \t\xC2\xA0 \n", ""},
      {"golden diagnostics", R"({"protocolVersion":4,"id":"r1","cmd":"diagnostics","args":{}})", diagnostics},
      {"CRLF", "{\"protocolVersion\":4,\"id\":\"r1\",\"cmd\":\"diagnostics\",\"args\":{}}\r\n", diagnostics},
      {"array form", R"([4,"r1","diagnostics",{}])", diagnostics},
      {"unicode spaces around", "\xE3\x80\x80{\"protocolVersion\":4,\"id\":\"r1\",\"cmd\":\"diagnostics\",\"args\":{}}\xE2\x80\xA8", diagnostics},
      {"lone brace", "{", invalid("unknown", "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal")},
      {"no cmd", R"({"protocolVersion":4,"id":"a1","args":{}})", invalid("a1", "missing field `cmd`")},
      {"numeric id", R"({"protocolVersion":4,"id":7,"cmd":"diagnostics","args":{}})", invalid("unknown", "invalid type for `id`: expected a string")},
      {"diagnostics without args", R"({"protocolVersion":4,"id":"n","cmd":"diagnostics"})", invalid("n", "missing field `args`")},
      {"duplicated member", R"({"protocolVersion":4,"id":"x","cmd":"diagnostics","cmd":"look","args":{}})", invalid("x", "duplicate field `cmd`")},
      {"array of three", R"([4,"r1","diagnostics"])", invalid("unknown", "invalid length 3, expected an array of 4 members")},
      {"trailing text", R"({"protocolVersion":4,"id":"t","cmd":"diagnostics","args":{}} x)",
       invalid("unknown", "parse error at line 1, column 62: syntax error while parsing value - invalid literal; last read: '\\\"args\\\":{}} x'; expected end of input")},
      {"nesting 128 accepted", nested(128), diagnostics},
      {"nesting 129 refused", nested(129), invalid("r1", "nesting deeper than 128 levels")},
      {"version 4.5", R"({"protocolVersion":4.5,"id":"v","cmd":"diagnostics","args":{}})",
       invalid("v", "invalid value for `protocolVersion`: expected an integer from 0 to 4294967295")},
      {"version -1", R"({"protocolVersion":-1,"id":"v","cmd":"diagnostics","args":{}})",
       invalid("v", "invalid value for `protocolVersion`: expected an integer from 0 to 4294967295")},
      {"version as text", R"({"protocolVersion":"4","id":"v","cmd":"diagnostics","args":{}})",
       invalid("v", "invalid value for `protocolVersion`: expected an integer from 0 to 4294967295")},
      {"version 3 and an unknown command", R"({"protocolVersion":3,"id":"p","cmd":"nope","args":{}})",
       R"({"protocolVersion":4,"id":"p","ok":false,"error":{"message":"Unsupported Windows helper protocol 3; expected 4. Restart Pi to use the installed helper.","code":"invalid_request"}})"
       "\n"},
      {"Look", R"({"protocolVersion":4,"id":"k","cmd":"Look","args":{}})",
       R"({"protocolVersion":4,"id":"k","ok":false,"error":{"message":"Unknown command 'Look'","code":"unsupported_command"}})"
       "\n"},
      {"LOOK", R"({"protocolVersion":4,"id":"k","cmd":"LOOK","args":{}})",
       R"({"protocolVersion":4,"id":"k","ok":false,"error":{"message":"Unknown command 'LOOK'","code":"unsupported_command"}})"
       "\n"},
      {"non-ASCII written raw", "{\"protocolVersion\":4,\"id\":\"\xE7\xAA\x97\",\"cmd\":\"x\\\"\",\"args\":{}}",
       "{\"protocolVersion\":4,\"id\":\"\xE7\xAA\x97\",\"ok\":false,\"error\":{\"message\":\"Unknown command 'x\\\"'\",\"code\":\"unsupported_command\"}}\n"},
  };
  // A refusal repeats the id where the request was an object with a text id, such as a1, and says
  // "unknown" otherwise, as for the id 7 or the array of three. Version 3 with the command nope
  // reports the version, so that check comes before the command lookup. Column 62 in the
  // trailing-text case is the x: the object takes 60 characters and the space is the 61st.
  for (auto const& c : cases) {
    SimDesktop desktop;
    HelperContext context(desktop);
    // The added line feed leaves cases that already end in one with an extra blank line, which
    // changes nothing because blank lines get no response.
    EXPECT_EQ(run_lines(context, c.line + "\n"), c.response) << c.name;
  }
}

TEST(FrameLines, ScreenshotIsLookAndLinesDoNotDisturbEachOther) {
  SimDesktop desktop;
  HelperContext context(desktop);
  std::string const output = run_lines(context, "\n  \n" R"({"protocolVersion":4,"id":"s","cmd":"screenshot","args":{}})" "\n"
                                                R"({"protocolVersion":4,"id":"l","cmd":"look","args":{}})");
  // Both names reach the same command (the same argument error), the last line needs no line feed.
  EXPECT_NE(output.find(R"({"protocolVersion":4,"id":"s","ok":false,"error":{"message":"look requires rootRef or windowId","code":"invalid_request"}})"), std::string::npos);
  // Each response is searched for on its own, so the test does not depend on which of the two
  // requests is answered first.
  EXPECT_NE(output.find(R"({"protocolVersion":4,"id":"l","ok":false,"error":{"message":"look requires rootRef or windowId","code":"invalid_request"}})"), std::string::npos);
  // Two requests give two lines; the blank lines before them add none.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 2);
}

TEST(FrameLines, WithoutADisplayDesktopCommandsRefuseButDiagnosticsAnswers) {
  // Only the display and accessibility are switched off here; screenRecording is not set, yet it
  // is expected to turn false as well.
  SimDesktop desktop(Json{{"display", false}, {"accessibility", false}});
  HelperContext context(desktop);
  EXPECT_EQ(run_lines(context, R"({"protocolVersion":4,"id":"w","cmd":"listWindows","args":{}})" "\n"),
            R"({"protocolVersion":4,"id":"w","ok":false,"error":{"message":"No X11 display available","code":"unsupported_platform"}})" "\n");
  std::string const diagnostics = run_lines(context, R"({"protocolVersion":4,"id":"d","cmd":"diagnostics","args":{}})" "\n");
  EXPECT_NE(diagnostics.find(R"("accessibility":false)"), std::string::npos);
  EXPECT_NE(diagnostics.find(R"("screenRecording":false)"), std::string::npos);
}

TEST(FrameLines, AnOverlongLineIsRefusedAndTheNextOneRead) {
  SimDesktop desktop;
  HelperContext context(desktop);
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  // The first line has 300 bytes against a limit of 100, while the request after it has 64 and
  // fits.
  std::string const input = std::string(300, 'x') + "\n" + R"({"protocolVersion":4,"id":"after","cmd":"diagnostics","args":{}})" "\n";
  std::fwrite(input.data(), 1, input.size(), in);
  std::fflush(in);
  std::rewind(in);
  // Ending as drained shows that the refusal did not stop the loop before the rest of the input
  // was read.
  ASSERT_EQ(run_request_loop(context, FrameOptions{.input_fd = fileno(in), .output_fd = fileno(out), .max_line_bytes = 100}),
            FrameEnd::drained);
  // The loop's writes left the shared file position at the end of the output, so reading has to
  // start over from the beginning.
  std::rewind(out);
  char buffer[4096] = {};
  std::string const output(buffer, std::fread(buffer, 1, sizeof buffer, out));
  // The refused line yields no id, so the answer carries "unknown", and it is expected ahead of
  // the answer to the request that follows.
  EXPECT_TRUE(output.starts_with(invalid("unknown", "line longer than 100 bytes"))) << output;
  EXPECT_NE(output.find(R"("id":"after","ok":true)"), std::string::npos);
  std::fclose(in);
  std::fclose(out);
}

}  // namespace
}  // namespace pf
