/*
 * Serves a tiny built-in site, one page and one script, from string constants compiled into the
 * program. The page loads the script by the relative name that `find` answers, and the script then
 * asks the host's bridge for the application's name and version and shows the outcome in the
 * page's `bridge` line.
 */
#include "context/app_context.h"

namespace orv {
namespace {

constexpr std::string_view kPlaceholderPage = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Orvendale</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: flex; align-items: center; justify-content: center; flex-direction: column;
         font-family: "Noto Sans CJK SC", sans-serif; background: #f4f7f7; color: #1d3b3b; }
  h1 { font-weight: 600; margin: 0 0 12px; }
  p { margin: 4px; color: #4d6b6b; }
</style>
</head>
<body>
<h1>Orvendale</h1>
<p>界面尚未构建，这是桌面宿主的占位页面。</p>
<p id="bridge">正在连接本机核心……</p>
<script src="placeholder.js"></script>
</body>
</html>
)html";

// Both calls must succeed for the connected text; a missing bridge object also throws inside the
// `try`, so it ends in the failure line too.
constexpr std::string_view kPlaceholderScript = R"js(
(async () => {
  const line = document.getElementById('bridge');
  try {
    const bridge = window.__ORVENDALE__;
    const [name, version] = await Promise.all([
      bridge.invoke('plugin:app|name'), bridge.invoke('plugin:app|version')]);
    line.textContent = `本机核心已连接：${name} ${version}`;
  } catch (error) {
    line.textContent = `本机核心未连接：${error && error.message ? error.message : error}`;
  }
})();
)js";

class PlaceholderAssets : public AssetSource {
 public:
  // Matching is exact and expects no leading slash: "/index.html" yields nullopt. Each hit copies
  // the text into a new body.
  std::optional<Asset> find(std::string_view path) const override {
    if (path.empty() || path == "index.html") {
      return Asset{.content_type = "text/html; charset=utf-8", .body = std::string(kPlaceholderPage), .headers = {}};
    }
    if (path == "placeholder.js") {
      return Asset{.content_type = "text/javascript; charset=utf-8", .body = std::string(kPlaceholderScript),
                   .headers = {}};
    }
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<AssetSource const> placeholder_assets() { return std::make_shared<PlaceholderAssets>(); }

}  // namespace orv
