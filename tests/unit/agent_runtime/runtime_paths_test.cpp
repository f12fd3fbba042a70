/*
 * Exercises the path work around starting an agent: cleaning Windows path prefixes, splitting and
 * joining PATH lists in two styles, finding bundled runtimes and extensions on disk, and
 * collecting the environment changes for the new process. The locator returns a PATH value that
 * follows the list rules tested here, and such a value then goes into the launch environment,
 * where a later change overrides an earlier one. Tests that need files build them in a TempDir.
 * The locator's expected PATH values are joined with colons, so those tests suit Posix systems.
 */
#include "agent_runtime/runtime_paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_runtime/pi_task_create.h"
#include "host/headless_app.h"
#include "layout/bundled_runtimes.h"
#include "support/files.h"
#include "support/path_text.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;

// The plain form loses its four leading characters, while the UNC form must keep a network path
// valid and so turns into two backslashes. A prefix without its last backslash is not a verbatim
// form and stays whole.
TEST(StripVerbatimPrefix, RemovesOnlyTheTwoVerbatimForms) {
  struct Case {
    std::string given;
    std::string expected;
  };
  for (auto const& [given, expected] : std::vector<Case>{
           {R"(\\?\C:\Users\a)", R"(C:\Users\a)"},
           {R"(\\?\UNC\srv\share\x)", R"(\\srv\share\x)"},
           {R"(C:\Users\a)", R"(C:\Users\a)"},
           {R"(\\srv\share\x)", R"(\\srv\share\x)"},
           {R"(\\?)", R"(\\?)"},
           {R"(\\?\unc\srv)", R"(unc\srv)"},  // the UNC form is matched case-sensitively
           {"/home/a", "/home/a"},
       }) {
    // On Posix a backslash is an ordinary character in a path, so the native text shows exactly
    // what was cut.
    EXPECT_EQ(strip_verbatim_prefix(fs::path(given)).native(), expected) << given;
  }
}

TEST(PathList, WindowsRules) {
  using Entries = std::vector<std::string>;
  // An empty list still holds one empty entry in the Windows style; the Posix style gives none.
  EXPECT_EQ(split_path_list("", PathListStyle::Windows), Entries{""});
  // Quotes shield the semicolon in C:\b;c from splitting and are then removed, while the doubled
  // semicolon yields an empty entry.
  EXPECT_EQ(split_path_list(R"(C:\a;;"C:\b;c";C:\d)", PathListStyle::Windows),
            (Entries{R"(C:\a)", "", R"(C:\b;c)", R"(C:\d)"}));
  EXPECT_EQ(split_path_list(R"(C:\a;)", PathListStyle::Windows), (Entries{R"(C:\a)", ""}));

  // Joining puts quotes back only around the entry that holds a semicolon, and the empty last
  // entry shows up as the trailing semicolon.
  EXPECT_EQ(join_path_list({R"(C:\a)", R"(C:\b;c)", ""}, PathListStyle::Windows).value(), R"(C:\a;"C:\b;c";)");
  // Quotes mark entries in this style, so an entry that contains one cannot be written and is
  // refused.
  EXPECT_EQ(join_path_list({R"(C:\a)", R"(C:\"b)"}, PathListStyle::Windows).error(), "path segment contains `\"`");
}

TEST(PathList, PosixRulesDropEmptyEntries) {
  using Entries = std::vector<std::string>;
  EXPECT_EQ(split_path_list("", PathListStyle::Posix), Entries{});
  EXPECT_EQ(split_path_list("/a::/b:", PathListStyle::Posix), (Entries{"/a", "/b"}));
  // A quote has no special meaning in the Posix style and stays part of the entry.
  EXPECT_EQ(split_path_list(R"(/a"b:/c)", PathListStyle::Posix), (Entries{R"(/a"b)", "/c"}));
  EXPECT_EQ(join_path_list({"/a", "", "/b"}, PathListStyle::Posix).value(), "/a:/b");
  // With no quoting to fall back on, an entry holding a colon would read back as two, so joining
  // fails.
  EXPECT_EQ(join_path_list({"/a:b"}, PathListStyle::Posix).error(), "path segment contains separator `:`");
}

// The two PATH builders over the edge cases of both list forms.
TEST(PathList, RuntimeFoldersGoFirst) {
  constexpr auto W = PathListStyle::Windows;
  constexpr auto P = PathListStyle::Posix;
  struct Case {
    PathListStyle style;
    std::string_view base;
    std::string_view skill;  // prepend_skill_runtime_path of S and A
    std::string_view tool;   // prepend_dws_runtime_path of T
  };
  // The skill builder keeps the empty entries of a Windows base and the tool builder drops them.
  // An empty base is one empty entry, hence S;A; with a trailing semicolon against a bare T. Both
  // rewrite quotes: C:\"c;d" is split into C:\c;d and then quoted as a whole. In the Posix rows
  // empty entries vanish from both results.
  for (auto const& c : std::vector<Case>{
           {W, "", "S;A;", "T"},
           {W, R"(C:\x;;C:\y)", R"(S;A;C:\x;;C:\y)", R"(T;C:\x;C:\y)"},
           {W, R"(C:\x;)", R"(S;A;C:\x;)", R"(T;C:\x)"},
           {W, R"("C:\a;b";C:\"c;d")", R"(S;A;"C:\a;b";"C:\c;d")", R"(T;"C:\a;b";"C:\c;d")"},
           {P, "", "S:A", "T"},
           {P, "/x::/y:", "S:A:/x:/y", "T:/x:/y"},
       }) {
    EXPECT_EQ(prepend_skill_runtime_path("S", "A", c.base, c.style).value(), c.skill) << c.base;
    EXPECT_EQ(prepend_dws_runtime_path("T", c.base, c.style).value(), c.tool) << c.base;
  }
  // A leading folder holding the separator: quoted in the Windows form, refused in the Posix one.
  EXPECT_EQ(prepend_dws_runtime_path(R"(C:\t;u)", "C:\\x", W).value(), R"("C:\t;u";C:\x)");
  EXPECT_EQ(prepend_skill_runtime_path("S", R"(C:\a"b)", "", W).error(), "path segment contains `\"`");
  EXPECT_EQ(prepend_dws_runtime_path("/t:u", "/x", P).error(), "path segment contains separator `:`");
  // The tool variant over what the skill variant built: the inherited empty entries are gone.
  auto const task = prepend_skill_runtime_path("S", "A", R"(C:\x;;)", W).value();
  // The value in task is S;A;C:\x;; at this point, because the skill builder kept both trailing
  // empty entries.
  EXPECT_EQ(prepend_dws_runtime_path("T", task, W).value(), R"(T;S;A;C:\x)");
}

// A resource folder holding every file the locator requires.
void write_bundled_runtimes(TempDir const& temp) {
  // Empty files are enough, since the locator accepts them by presence and not by content. The
  // skill runtime names come from the shared list, so this folder follows any change to it.
  temp.write("resources/artifact-runtime/python3", "");
  for (auto const name : kSkillRuntimeFiles) temp.write(fs::path("resources/skill-runtime") / name, "");
}

TEST(LocateBundledRuntimes, BuildsThePathValueFromTheInheritedPath) {
  TempDir temp;
  write_bundled_runtimes(temp);
  auto const resources = temp.path() / "resources";
  // The doubled colon puts an empty entry into the inherited PATH, and the value below must come
  // out without it. The skill runtime folder stands before the artifact one.
  auto const located = locate_bundled_runtimes_in(resources, "/usr/bin::/bin").value();
  EXPECT_EQ(located.artifact_python, resources / "artifact-runtime" / "python3");
  EXPECT_EQ(located.path_value,
            (resources / "skill-runtime").string() + ":" + (resources / "artifact-runtime").string() + ":/usr/bin:/bin");
  // No inherited PATH: only the two bundled folders, no empty entry that would stand for the current folder.
  EXPECT_EQ(locate_bundled_runtimes_in(resources, std::nullopt)->path_value,
            (resources / "skill-runtime").string() + ":" + (resources / "artifact-runtime").string());
}

TEST(LocateBundledRuntimes, AnyMissingFileGivesTheReinstallText) {
  std::vector<fs::path> required{"artifact-runtime/python3"};
  for (auto const name : kSkillRuntimeFiles) required.push_back(fs::path("skill-runtime") / name);
  // Each round builds a fresh, complete folder and removes one file, so the failure can only come
  // from that file.
  for (auto const& missing : required) {
    TempDir temp;
    write_bundled_runtimes(temp);
    fs::remove(temp.path() / "resources" / missing);
    auto const located = locate_bundled_runtimes_in(temp.path() / "resources", "/bin");
    ASSERT_FALSE(located) << missing;
    // The text is the same whichever file is gone; it does not name the file.
    EXPECT_EQ(located.error(), kBundledRuntimesMissingText);
  }
  TempDir temp;
  write_bundled_runtimes(temp);
  // The file must go first, because a folder cannot be created under a name already taken by a
  // file.
  fs::remove(temp.path() / "resources/skill-runtime/python");
  fs::create_directory(temp.path() / "resources/skill-runtime/python");  // a folder is not a file
  EXPECT_FALSE(locate_bundled_runtimes_in(temp.path() / "resources", "/bin"));
}

TEST(ExtensionDiscovery, ListsVisibleFilesAndFoldersWithLinksFollowed) {
  TempDir temp;
  auto const root = temp.path() / "extensions";
  temp.write("extensions/.hidden", "");
  temp.write("extensions/tool.js", "");
  fs::create_directories(root / "kit");
  // Lies outside the extension root, so it can be found only through the link.
  fs::create_directories(temp.path() / "elsewhere");
  fs::create_directory_symlink(temp.path() / "elsewhere", root / "linked");
  fs::create_symlink(temp.path() / "nothing", root / "dangling");

  // Listing reads the folder and settling turns the entries into sorted settings. The dot file and
  // the dangling link drop out, and the linked folder appears under the link's own path rather
  // than its target's.
  auto const settings = settle_extension_settings(list_extension_entries(root), {root});
  EXPECT_EQ(settings.extension_paths, (std::vector<std::string>{(root / "kit").string(), (root / "linked").string(),
                                                                (root / "tool.js").string()}));
  EXPECT_TRUE(settings.allow_extensions);
  // A root that does not exist gives an empty list and no error.
  EXPECT_TRUE(list_extension_entries(temp.path() / "missing").empty());
}

TEST(ExtensionDiscovery, ListsEntriesInPathOrder) {
  TempDir temp;
  auto const root = temp.path() / "extensions";
  for (auto const name : {"b.js", "a.js", "B.js", "a", "a-old"}) fs::create_directories(root / name);
  auto const entries = list_extension_entries(root);
  // The order follows character codes: upper case B precedes lower case a, a name precedes longer
  // names that begin with it, and the hyphen in a-old sorts before the dot in a.js.
  EXPECT_EQ(entries, (std::vector<fs::path>{root / "B.js", root / "a", root / "a-old", root / "a.js", root / "b.js"}));
}

TEST(ExtensionDiscovery, SortsByTextRemovesDuplicatesAndKeepsTheFirstTwenty) {
  std::vector<fs::path> paths;
  // Added from e24 down to e00, so a result in the right order proves that settling sorts.
  for (int n = 24; n >= 0; --n) paths.push_back(fmt::format("/ext/e{:02}", n));
  paths.push_back("/ext/e03/");  // the same path as /ext/e03
  paths.push_back("/ext/E99");   // upper case sorts first
  auto const settings = settle_extension_settings(paths, {"/b/extensions", "/a/extensions", "/b/extensions/"});
  // 27 paths go in and 26 differ. Sorted, they run E99, e00, e01 and so on, so the 20 that are
  // kept end at e18.
  ASSERT_EQ(settings.extension_paths.size(), kMaxExtensionPaths);
  EXPECT_EQ(settings.extension_paths.front(), "/ext/E99");
  EXPECT_EQ(settings.extension_paths[4], "/ext/e03");
  // Had the duplicate with the trailing slash survived, e03 would stand here a second time.
  EXPECT_EQ(settings.extension_paths[5], "/ext/e04");
  EXPECT_EQ(settings.extension_paths.back(), "/ext/e18");
  // Roots are sorted and freed of duplicates in the same way, so three become two.
  EXPECT_EQ(settings.extension_roots, (std::vector<std::string>{"/a/extensions", "/b/extensions"}));

  auto const empty = settle_extension_settings({}, {"/a/extensions"});
  // Extensions are allowed only when a path was found, but the roots are still reported so that
  // they are known.
  EXPECT_FALSE(empty.allow_extensions);
  EXPECT_EQ(empty.extension_roots.size(), 1u);
}

TEST(ExtensionDiscovery, SearchesBothRootsAndTheBuiltinPackages) {
  TempDir temp;
  HeadlessApp app(HeadlessApp::Paths{temp.path() / "data", temp.path() / "logs", temp.path() / "resources"});
  auto const home = temp.path() / "data" / "omp-home";
  temp.write("data/omp-home/extensions/mine.js", "");
  fs::create_directories(temp.path() / "resources/pi-runtime/node_modules/@kestrine/pi-computer-use");

  // The built-in package counts as an extension by itself, although its parent folder is not among
  // the roots.
  auto const settings = discover_pi_extensions(app, home);
  EXPECT_EQ(settings.extension_paths,
            (std::vector<std::string>{
                (temp.path() / "data/omp-home/extensions/mine.js").string(),
                (temp.path() / "resources/pi-runtime/node_modules/@kestrine/pi-computer-use").string()}));
  // The pi-home root is listed although this test never creates it.
  EXPECT_EQ(settings.extension_roots, (std::vector<std::string>{(home / "extensions").string(),
                                                                (temp.path() / "data/pi-home/extensions").string()}));
}

TEST(ComputerUseBridge, SocketAlwaysHelperOnlyWhenPresent) {
  TempDir temp;
  HeadlessApp app(HeadlessApp::Paths{temp.path() / "data", temp.path() / "logs", temp.path() / "resources"});
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto const socket = std::pair<std::string, std::string>{
      "PI_CU_SOCKET_PATH", (temp.path() / "data/pi-computer-use/bridge.sock").string()};
  // Nothing has created the socket file, so its path is worked out from the data folder without
  // looking for it.
  EXPECT_EQ(computer_use_bridge_env(app), Pairs{socket});

  auto const packaged = temp.write("resources/pi-runtime/node_modules/@kestrine/pi-computer-use/prebuilt/linux/paneferry", "");
  EXPECT_EQ(computer_use_bridge_env(app), (Pairs{socket, {"PI_COMPUTER_USE_WINDOWS_HELPER_PATH", packaged.string()}}));

  // The program beside the executable (the resource folder's parent) comes first; a folder of that name does
  // not count.
  fs::create_directories(temp.path() / "paneferry");
  EXPECT_EQ(computer_use_bridge_env(app), (Pairs{socket, {"PI_COMPUTER_USE_WINDOWS_HELPER_PATH", packaged.string()}}));
  // The folder has to go before a file can take the same name.
  fs::remove(temp.path() / "paneferry");
  auto const beside = temp.write("paneferry", "");
  EXPECT_EQ(computer_use_bridge_env(app), (Pairs{socket, {"PI_COMPUTER_USE_WINDOWS_HELPER_PATH", beside.string()}}));
  // Removing the packaged program changes nothing, because the one beside the executable was
  // already preferred.
  fs::remove(packaged);
  EXPECT_EQ(computer_use_bridge_env(app), (Pairs{socket, {"PI_COMPUTER_USE_WINDOWS_HELPER_PATH", beside.string()}}));

  // An app without resolved paths has no data folder to build on, so even the socket is left out.
  HeadlessApp unresolved;
  EXPECT_TRUE(computer_use_bridge_env(unresolved).empty());
}

// Turns each recorded change into its action and name; a change without a value is a removal.
// Values are left out here and checked through applied_to instead.
std::vector<std::string> change_names(LaunchEnvironment const& environment) {
  std::vector<std::string> names;
  for (auto const& change : environment.changes()) names.push_back((change.value ? "set " : "remove ") + change.name);
  return names;
}

TEST(LaunchEnvironment, ChangesComeInTheirOrderWithAndWithoutConnectors) {
  BundledRuntimePaths const runtimes{"/r/artifact-runtime", "/r/artifact-runtime/python3", "/r/skill-runtime",
                                     "/r/skill-runtime:/r/artifact-runtime:/bin"};
  // No token at first, so the plain run must end with the computer-use variables. The token is
  // added before the second run.
  PiAgentEnvironment agent{.agent_home = "/d/omp-home",
                           .runtime_log = "/l/pi-runtime.log",
                           .model_api_key = "sk-1",
                           .model_base_url = "https://gw.example",
                           .request_headers_json = "{}",
                           .computer_use = {{"PI_CU_SOCKET_PATH", "/d/s.sock"}},
                           .github_token = std::nullopt};
  std::vector<std::string> const bundled{
      "remove PYTHONHOME",     "remove PYTHONPATH",  "set ORVENDALE_ARTIFACT_RUNTIME", "set ORVENDALE_ARTIFACT_PYTHON",
      "set ORVENDALE_SKILL_RUNTIME", "set PI_PY",     "set PI_JS",  "set PI_RB", "set PI_JL", "set PI_PYTHON_SKIP_CHECK",
      "set PYTHONNOUSERSITE",  "set PYTHONUTF8",     "set PYTHONIOENCODING", "set PYTHONDONTWRITEBYTECODE", "set PATH"};
  std::vector<std::string> const agent_names{
      "set PI_CODING_AGENT_DIR",  "set PI_CODING_AGENT_SESSION_DIR", "set ORVENDALE_OMP_HOME", "set PI_RUNTIME_LOG",
      "set ORVENDALE_PRIVATE_API_KEY", "set PI_API_KEY", "set PI_MODEL_BASE_URL", "set PI_REQUEST_HEADERS_JSON",
      "set PI_CU_MANAGED_SOCKET", "set PI_CU_SOCKET_PATH"};

  // The order of the calls is the order of the recorded changes, so the runtime variables have to
  // be applied before the agent's.
  LaunchEnvironment plain;
  apply_bundled_runtime_env(runtimes, plain);
  apply_pi_agent_env(agent, plain);
  auto expected = bundled;
  expected.insert(expected.end(), agent_names.begin(), agent_names.end());
  EXPECT_EQ(change_names(plain), expected);

  // With the DingTalk connector (its three variables come between) and a GitHub token (three names last).
  LaunchEnvironment connected;
  apply_bundled_runtime_env(runtimes, connected);
  connected.set("DWS_CONFIG_DIR", "/d/dingtalk-dws/config");
  connected.set("DWS_KEYCHAIN_DIR", "/d/dingtalk-dws/keychain");
  // Sets PATH a second time. Both changes stay in the list, and the later one must win when they
  // are applied, or the connector's folder would be lost.
  connected.set("PATH", "/r/dws-runtime:" + runtimes.path_value);
  agent.github_token = "ghp_1";
  apply_pi_agent_env(agent, connected);
  expected = bundled;
  expected.insert(expected.end(), {"set DWS_CONFIG_DIR", "set DWS_KEYCHAIN_DIR", "set PATH"});
  expected.insert(expected.end(), agent_names.begin(), agent_names.end());
  // The single token is passed on under three names, after everything else.
  expected.insert(expected.end(), {"set ORVENDALE_GITHUB_TOKEN", "set GH_TOKEN", "set GITHUB_TOKEN"});
  EXPECT_EQ(change_names(connected), expected);

  // The starting environment holds a name to be removed, one that differs from PATH only in case,
  // and one that no change touches.
  auto const applied = connected.applied_to({{"PYTHONHOME", "/x"}, {"Path", "kept"}, {"HOME", "/root"}});
  EXPECT_FALSE(applied.contains("PYTHONHOME"));
  EXPECT_EQ(applied.at("PATH"), "/r/dws-runtime:/r/skill-runtime:/r/artifact-runtime:/bin");
  EXPECT_EQ(applied.at("Path"), "kept");  // names are case-sensitive here
  EXPECT_EQ(applied.at("HOME"), "/root");
  // Derived from the agent home by adding sessions; it is not given separately.
  EXPECT_EQ(applied.at("PI_CODING_AGENT_SESSION_DIR"), "/d/omp-home/sessions");
  EXPECT_EQ(applied.at("GITHUB_TOKEN"), "ghp_1");
}

}  // namespace
}  // namespace orv
