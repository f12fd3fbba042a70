// A stand-in for the DingTalk Workspace command-line tool `dws`, for `make run` and the tests. It honours the
// four invocations the program relies on and keeps everything as JSON in $DWS_CONFIG_DIR:
//
//   profiles.json     {"profiles": [{"profile", "corpName", "userName", "status", "isCurrent"}, ...]}
//   invocations.jsonl one line per start: pid, argv, working folder, DWS_CONFIG_DIR, DWS_KEYCHAIN_DIR, PATH and
//                     where the three standard streams lead
//   stand-in.json     optional misbehaviour, by invocation ("profile list", "auth login", "auth logout",
//                     "profile switch"): {"<invocation>": {"exit": N, "stdout": "text", "hang": true}};
//                     "loginDelayMs" sets how long a login takes (default 1500)
//
//   dws profile list --format json --timeout 3     prints the profiles
//   dws auth login                                  after a moment adds the profile "demo" and makes it current
//   dws auth logout --profile P --yes --format json removes P
//   dws profile switch P --format json              makes P current (exit 1 when P is not listed)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string env_text(char const* name) {
  char const* value = std::getenv(name);
  return value ? value : "";
}

std::string stream_target(int fd) {
  std::error_code error;
  auto const target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return error ? "" : target.string();
}

Json read_json(fs::path const& path, Json fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = Json::parse(text.str(), nullptr, false);
  return parsed.is_discarded() ? fallback : parsed;
}

void write_json(fs::path const& path, Json const& value) {
  auto const temporary = path.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << value.dump(2);
  }
  fs::rename(temporary, path);
}

void record(fs::path const& config, int argc, char** argv) {
  Json line = Json::object();
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  line["pid"] = static_cast<long>(::getpid());
  line["argv"] = args;
  std::error_code error;
  line["cwd"] = fs::current_path(error).string();
  line["DWS_CONFIG_DIR"] = env_text("DWS_CONFIG_DIR");
  line["DWS_KEYCHAIN_DIR"] = env_text("DWS_KEYCHAIN_DIR");
  line["PATH"] = env_text("PATH");
  line["stdin"] = stream_target(0);
  line["stdout"] = stream_target(1);
  line["stderr"] = stream_target(2);
  std::ofstream out(config / "invocations.jsonl", std::ios::app);
  out << line.dump() << "\n";
}

Json load_profiles(fs::path const& config) {
  auto profiles = read_json(config / "profiles.json", Json::object());
  if (!profiles.is_object() || !profiles.contains("profiles") || !profiles["profiles"].is_array()) {
    profiles = Json{{"profiles", Json::array()}};
  }
  return profiles;
}

int usage() {
  std::cerr << "usage: dws profile list|switch, dws auth login|logout (development stand-in)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto const config_text = env_text("DWS_CONFIG_DIR");
  if (config_text.empty()) {
    std::cerr << "dws: DWS_CONFIG_DIR is not set\n";
    return 2;
  }
  fs::path const config(config_text);
  record(config, argc, argv);
  if (argc < 3) return usage();

  std::string const verb = std::string(argv[1]) + " " + argv[2];
  auto const behaviour = read_json(config / "stand-in.json", Json::object());
  if (behaviour.is_object() && behaviour.contains(verb) && behaviour[verb].is_object()) {
    auto const& wanted = behaviour[verb];
    if (wanted.value("hang", false)) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (wanted.contains("stdout") || wanted.contains("exit")) {
      std::cout << wanted.value("stdout", std::string());
      std::cout.flush();
      return wanted.value("exit", 0);
    }
  }

  auto profiles = load_profiles(config);
  auto& list = profiles["profiles"];
  if (verb == "profile list") {
    std::cout << profiles.dump(2) << "\n";
    return 0;
  }
  if (verb == "auth login") {
    int delay_ms = 1500;
    if (behaviour.is_object() && behaviour.contains("loginDelayMs") && behaviour["loginDelayMs"].is_number_integer()) {
      delay_ms = behaviour["loginDelayMs"].get<int>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    profiles = load_profiles(config);  // read again: the state may have changed meanwhile
    Json kept = Json::array();
    for (auto entry : profiles["profiles"]) {
      if (!entry.is_object() || entry.value("profile", "") == "demo") continue;
      entry["isCurrent"] = false;
      kept.push_back(entry);
    }
    kept.push_back(Json{{"profile", "demo"}, {"corpName", "演示企业"}, {"userName", "演示用户"},
                        {"status", "active"}, {"isCurrent", true}});
    profiles["profiles"] = kept;
    write_json(config / "profiles.json", profiles);
    auto const keychain = env_text("DWS_KEYCHAIN_DIR");
    if (!keychain.empty()) std::ofstream(fs::path(keychain) / "demo") << "demo-authorization";
    return 0;
  }
  if (verb == "auth logout") {
    if (argc < 5 || std::string(argv[3]) != "--profile") return usage();
    std::string const name = argv[4];
    Json kept = Json::array();
    for (auto const& entry : list) {
      if (entry.is_object() && entry.value("profile", "") != name) kept.push_back(entry);
    }
    list = kept;
    write_json(config / "profiles.json", profiles);
    auto const keychain = env_text("DWS_KEYCHAIN_DIR");
    std::error_code ignored;
    if (!keychain.empty()) fs::remove(fs::path(keychain) / name, ignored);
    std::cout << R"({"success":true})" << "\n";
    return 0;
  }
  if (verb == "profile switch") {
    if (argc < 4) return usage();
    std::string const name = argv[3];
    bool found = false;
    for (auto& entry : list) {
      if (!entry.is_object()) continue;
      bool const current = entry.value("profile", "") == name;
      found = found || current;
      entry["isCurrent"] = current;
    }
    if (!found) {
      std::cerr << "dws: no profile " << name << "\n";
      return 1;
    }
    write_json(config / "profiles.json", profiles);
    std::cout << R"({"success":true})" << "\n";
    return 0;
  }
  return usage();
}
