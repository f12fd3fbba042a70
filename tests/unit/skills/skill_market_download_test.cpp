/*
 * Installs marketplace packages from a scripted server into a temporary skills folder, then checks
 * the folder, its digest marker and the number of downloads. An install claims its id, checks id
 * and digest, compares the marker, and only on a difference or a damaged folder downloads and
 * verifies the package. The fixture holds two packages of one skill with different bodies, so a
 * test can ask for one digest while the server offers the other. The last test drives the guard on
 * the id directly, without a server.
 */
#include <unistd.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "skills/skill_market_download.h"
#include "support/files.h"
#include "support/text.h"
#include "tests/unit/skills/skill_market_test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::archive_text;
using testing::SkillMarketCommands;

constexpr char kDownloadPath[] = "/api/public-skills/m1/download";

Json install_args(std::string id, std::string sha256, std::string name = "demo") {
  return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"sha256", std::move(sha256)}};
}

class MarketplaceInstall : public ::testing::Test {
 protected:
  MarketplaceInstall() : v1_(commands_.package("demo")), v2_(commands_.package("demo", "second body\n")) {}

  // Returns the scripted answer itself, so a test can chain a header, a delay or always() onto it.
  testing::ScriptedAnswer& serve(PreparedSkillPackage const& package) {
    return commands_.server().on("GET", kDownloadPath).reply(200, archive_text(package), "application/gzip");
  }
  Result<Json> install(std::string const& sha256, std::string const& id = "m1") {
    return commands_.call("install_marketplace_skill", install_args(id, sha256));
  }
  fs::path installed() const { return commands_.skills() / "orvendale-market-m1"; }
  std::string marker() const { return read_file_text(installed() / ".orvendale-market-sha256").value_or("<none>"); }
  // Sorted because directory_iterator gives no fixed order. Hidden entries are listed too, so a
  // staging folder left behind shows up in the comparison.
  std::vector<std::string> skill_entries() const {
    std::vector<std::string> out;
    for (auto const& entry : fs::directory_iterator(commands_.skills())) out.push_back(entry.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  std::size_t downloads() { return commands_.server().requests_to("GET", kDownloadPath).size(); }

  // Has to stay declared before the packages: members are initialised in declaration order, and
  // both packages are made through this one.
  SkillMarketCommands commands_;
  PreparedSkillPackage v1_;
  PreparedSkillPackage v2_;
};

TEST_F(MarketplaceInstall, InstallsOnceThenSkipsUntilTheDigestDiffersInAnyWay) {
  serve(v1_).header("X-Content-SHA256", v1_.sha256).always();
  auto first = install(v1_.sha256);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (Json{{"id", "m1"}, {"name", "demo"}, {"path", installed().string()}, {"sha256", v1_.sha256},
                          {"downloaded", true}}));
  EXPECT_EQ(marker(), v1_.sha256);
  EXPECT_TRUE(fs::is_regular_file(installed() / "SKILL.md"));
  auto const request = commands_.server().requests_to("GET", kDownloadPath).at(0);
  EXPECT_EQ(request.header("User-Agent"), "Orvendale Skill marketplace");
  EXPECT_FALSE(request.header("Authorization"));

  // Same digest, same case: nothing fetched, and the path still names the folder.
  auto again = install(v1_.sha256);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE((*again)["downloaded"].get<bool>());
  EXPECT_EQ((*again)["path"], installed().string());
  EXPECT_EQ(downloads(), 1u);

  // The digest in upper case is another marker text: fetched again, and kept as received.
  auto const upper = ascii_uppercase(v1_.sha256);
  // The server still sends the digest in lower case with the same body, so verification ignores
  // case while the marker comparison does not.
  auto shouted = install(upper);
  ASSERT_TRUE(shouted) << shouted.error();
  EXPECT_TRUE((*shouted)["downloaded"].get<bool>());
  EXPECT_EQ(marker(), upper);
  EXPECT_EQ(downloads(), 2u);

  // A marker with a line end does not match.
  ASSERT_TRUE(write_file_atomic(installed() / ".orvendale-market-sha256", upper + "\n"));
  ASSERT_TRUE(install(upper));
  EXPECT_EQ(downloads(), 3u);
  EXPECT_EQ(marker(), upper);
  EXPECT_EQ(skill_entries(), std::vector<std::string>{"orvendale-market-m1"});
}

// The marker alone does not prove an install: with SKILL.md gone, the same digest leads to a
// second download, which restores the file.
TEST_F(MarketplaceInstall, AMatchingMarkerOverADamagedFolderIsRepairedByAFreshDownload) {
  serve(v1_).always();
  ASSERT_TRUE(install(v1_.sha256));
  fs::remove(installed() / "SKILL.md");
  auto repaired = install(v1_.sha256);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_TRUE((*repaired)["downloaded"].get<bool>());
  EXPECT_TRUE(fs::is_regular_file(installed() / "SKILL.md"));
  EXPECT_EQ(downloads(), 2u);
}

TEST_F(MarketplaceInstall, ChecksTheIdAndDigestBeforeAnyRequestAndReleasesTheId) {
  struct Case {
    std::string id;
    std::string sha256;
    char const* expected;
  };
  // 64 hexadecimal digits, the accepted form, so the id is the sole thing wrong in the first four
  // cases. The last three vary the digest: 63 characters, 65, and 64 ending in g, which is no
  // hexadecimal digit.
  std::string const good(64, 'a');
  std::vector<Case> const cases = {
      {std::string(129, 'a'), good, "公开 Skill 编号无效"},
      {"", good, "公开 Skill 编号无效"},
      {"a.b", good, "公开 Skill 编号无效"},
      {"a/b", good, "公开 Skill 编号无效"},
      {"m1", std::string(63, 'a'), "公开 Skill 校验值无效"},
      {"m1", std::string(65, 'a'), "公开 Skill 校验值无效"},
      {"m1", std::string(63, 'a') + "g", "公开 Skill 校验值无效"},
  };
  for (auto const& c : cases) {
    // Twice: the refused id was registered and released again, so the second call is not "busy".
    for (int round = 0; round < 2; ++round) {
      auto answer = install(c.sha256, c.id);
      ASSERT_FALSE(answer) << c.id;
      EXPECT_EQ(answer.error(), c.expected) << c.id;
    }
  }
  EXPECT_TRUE(commands_.server().requests().empty());
}

TEST_F(MarketplaceInstall, EveryFailedDownloadLeavesTheEarlierVersionAndNoLeftovers) {
  serve(v1_);
  ASSERT_TRUE(install(v1_.sha256));
  std::string const big(kMaxMarketplacePackageBytes + 1, 'x');
  struct Case {
    char const* name;
    std::function<void(testing::ScriptedRoute&)> script;
    char const* expected;
  };
  // The limit is 50 times 1 << 20, or 52428800 bytes. Fifty repeated chunks of 1048576 reach it
  // exactly; the single x sent first makes it 52428801. The header case sends the right body under
  // the wrong header, and the one after it sends the wrong body with no header, so each check is
  // seen to refuse by itself.
  std::vector<Case> const cases = {
      {"502", [](auto& route) { route.reply(502, "bad gateway", "text/plain"); }, "公开 Skill 下载失败（HTTP 502）"},
      {"a different header",
       [&](auto& route) { route.reply(200, archive_text(v2_), "application/gzip").header("X-Content-SHA256", v1_.sha256); },
       "公开 Skill 下载校验信息不一致"},
      {"a body that is not the digest's", [&](auto& route) { route.reply(200, archive_text(v1_), "application/gzip"); },
       "公开 Skill 下载包校验失败，已停止安装"},
      {"declared one byte over", [&](auto& route) { route.reply(200, big, "application/gzip"); }, "公开 Skill 下载包超过 50MB"},
      {"streamed one byte over",
       [](auto& route) { route.stream(200, {"x"}, {}, "application/gzip").repeat_chunk(std::string(1 << 20, 'x'), 50); },
       "公开 Skill 下载包超过 50MB"},
      // Exactly the limit passes the size check and then fails only on its digest.
      {"streamed at the limit",
       [](auto& route) { route.stream(200, {}, {}, "application/gzip").repeat_chunk(std::string(1 << 20, 'x'), 50); },
       "公开 Skill 下载包校验失败，已停止安装"},
      {"no answer", [](auto& route) { route.drop(); }, "公开 Skill 下载网络异常，请稍后重试"},
  };
  for (auto const& c : cases) {
    c.script(commands_.server().on("GET", kDownloadPath));
    // Asks for the second package while the first is installed: the marker differs, so every case
    // has to fetch. The first digest would be answered from disk.
    auto answer = install(v2_.sha256);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.expected) << c.name;
    EXPECT_EQ(skill_entries(), std::vector<std::string>{"orvendale-market-m1"}) << c.name;
    EXPECT_EQ(marker(), v1_.sha256) << c.name;
    EXPECT_TRUE(fs::is_regular_file(installed() / "SKILL.md")) << c.name;
  }
}

TEST_F(MarketplaceInstall, TheServiceDigestHeaderIsComparedIgnoringCaseOrSkipped) {
  struct Case {
    char const* name;
    std::optional<std::string> header;
  };
  std::vector<Case> const cases = {{"none", std::nullopt},
                                   {"other case", ascii_uppercase(v1_.sha256)},
                                   {"not plain text", std::string("\xe4\xb8\xad")}};
  for (auto const& c : cases) {
    // Otherwise the marker from the previous round would match and the header would never be read.
    // On the first round there is nothing to remove, which remove_all accepts.
    fs::remove_all(installed());
    auto& answer = serve(v1_);
    // The value with bytes outside ASCII is passed over like a missing header, and the digest of
    // the body decides alone.
    if (c.header) answer.header("X-Content-SHA256", *c.header);
    auto installed_now = install(v1_.sha256);
    ASSERT_TRUE(installed_now) << c.name << ": " << installed_now.error();
    EXPECT_TRUE((*installed_now)["downloaded"].get<bool>()) << c.name;
  }
}

TEST_F(MarketplaceInstall, ALeftoverStagingFolderIsClearedFirst) {
  // The staging name contains the process id. The install runs in this same process, so getpid()
  // gives the name it will use.
  auto const staging = commands_.skills() / fmt::format(".market-m1-{}", ::getpid());
  fs::create_directories(staging / "old");
  commands_.service->temp.write(fs::relative(staging / "old/SKILL.md", commands_.service->temp.path()), "stale");
  serve(v1_);
  auto answer = install(v1_.sha256);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(skill_entries(), std::vector<std::string>{"orvendale-market-m1"});
  EXPECT_FALSE(fs::exists(installed() / "old"));
}

TEST_F(MarketplaceInstall, OneIdInstallsAtATime) {
  serve(v1_).delay_head(std::chrono::milliseconds(600));
  // If an ASSERT below returns early, the future from std::async still waits for its task when
  // destroyed, so the task does not outlive the fixture.
  auto first = std::async(std::launch::async, [&] { return install(v1_.sha256); });
  // Waits until the first install has reached the server, by which time it holds its id. Without
  // this the second call might claim the id first.
  ASSERT_TRUE(commands_.server().wait_for_requests(1));
  auto busy = install(v1_.sha256);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "这个 Skill 正在下载，请稍候");
  // Another id is not held back by it (and fails on its own route).
  auto other = install(v1_.sha256, "m2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "公开 Skill 下载失败（HTTP 404）");
  ASSERT_TRUE(first.get());
  auto after = install(v1_.sha256);
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE((*after)["downloaded"].get<bool>());
}

TEST(MarketplaceDownloadGuard, ReleasesItsIdAlsoFromAPoisonedSet) {
  MarketplaceDownloadState state;
  {
    auto guard = begin_marketplace_download(state, "m1");
    ASSERT_TRUE(guard);
    EXPECT_EQ(begin_marketplace_download(state, "m1").error(), "这个 Skill 正在下载，请稍候");
    // Ids are compared exactly, so the leading space makes another key. This guard is a temporary
    // and gives its id back at the end of the statement.
    EXPECT_TRUE(begin_marketplace_download(state, " m1"));
    state.running->poison_for_testing();
    // m3 was not claimed before, so the refusal comes from the poisoned set and not from a running
    // download.
    EXPECT_EQ(begin_marketplace_download(state, "m3").error(), "公开 Skill 下载状态不可用");
  }
  // The guard for m1 went out of scope after the poisoning and still removed its id, which is why
  // the set is empty here.
  EXPECT_TRUE(state.running->lock_ignoring_poison()->empty());
}

}  // namespace
}  // namespace orv
