#include "app/generated_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "orbel/core/base/panic.hpp"
#include "orbel/shell/assets.hpp"
#include "orbel/shell/minisign.hpp"
#include "orbel/shell/updater.hpp"

namespace orbel::desktop {
namespace {

namespace fs = std::filesystem;

// The front-end directory this build embedded (the fixture unless the build was given one).
const fs::path kFrontendDir = KEZ_ORBEL_FRONTEND_DIR;

const std::string kPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' asset: "
    "http://asset.localhost data: blob:; style-src 'self' 'unsafe-inline'";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file of the front-end directory by its store path.
std::map<std::string, std::string> frontend_files() {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(kFrontendDir)) {
    if (!e.is_regular_file()) continue;
    files["/" + fs::relative(e.path(), kFrontendDir).generic_string()] = read_file(e.path());
  }
  return files;
}

// The texts between each attribute-free or src-less <script ...> start tag and its </script>.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = html.find("<script", at)) != std::string::npos) {
    const std::size_t tag_end = html.find('>', at);
    const std::size_t close = html.find("</script>", tag_end);
    const std::string tag = html.substr(at, tag_end - at);
    if (tag.find(" src=") == std::string::npos) {
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    at = close;
  }
  return out;
}

TEST(GeneratedContext, IdentityPackageAndBuildSettings) {
  const GeneratedContext c = generate_context(nullptr);
  EXPECT_EQ(c.config.identity.product_name, "Kez Orbel");
  EXPECT_EQ(c.config.identity.version, "0.1.64");
  EXPECT_EQ(c.config.identity.identifier, "com.kez.orbel");

  EXPECT_EQ(c.config.security.content_security_policy, kPolicy);
  EXPECT_EQ(kPolicy.size(), 149u);

  EXPECT_EQ(c.config.build.dev_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(c.config.build.frontend_dist, "../dist");
  EXPECT_EQ(c.config.packaging.icons, std::vector<std::string>{"icons/icon.ico"});

  EXPECT_EQ(c.package.name, "Kez Orbel");
  EXPECT_EQ(c.package.package_name, "poq-jlfpk-swavqpt");
  EXPECT_EQ(c.package.description, "Local-first desktop client for Kez Orbel");
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.version, (SemanticVersion{0, 1, 64, "", ""}));

  const std::vector<std::uint8_t> pixels(c.default_window_icon.rgba.begin(),
                                         c.default_window_icon.rgba.end());
  EXPECT_EQ(c.default_window_icon.width, 32u);
  EXPECT_EQ(c.default_window_icon.height, 32u);
  ASSERT_EQ(pixels.size(), 4096u);
  EXPECT_EQ(pixels[3], 0) << "the corner is transparent";
  EXPECT_EQ(pixels[(16 * 32 + 16) * 4 + 3], 0xff) << "the centre is opaque";
}

TEST(GeneratedContext, TheUpdaterSettingsHaveTheirShape) {
  const GeneratedContext c = generate_context(nullptr);
  const shell::UpdaterConfig updater = updater_config(c);
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_TRUE(updater.endpoints[0].starts_with("https://")) << updater.endpoints[0];
  EXPECT_TRUE(updater.endpoints[0].ends_with("/downloads/updater.json")) << updater.endpoints[0];
  EXPECT_EQ(updater.pubkey.size(), 152u);
  EXPECT_TRUE(shell::parse_minisign_public_key(updater.pubkey)) << "not a minisign key file";
}

TEST(GeneratedContext, TwoWindowRecordsFoundByLabel) {
  const GeneratedContext c = generate_context(nullptr);
  ASSERT_EQ(c.config.windows.size(), 2u);
  EXPECT_EQ(c.config.windows[0].label, "main");
  EXPECT_EQ(c.config.windows[1].label, "quick-capture");
  for (const char* other : {"", "Main", "document-export-1", "quick-capture "}) {
    EXPECT_EQ(find_window_record(c.config, other), nullptr) << other;
  }

  const shell::WindowConfig* main = find_window_record(c.config, "main");
  const shell::WindowConfig* quick = find_window_record(c.config, "quick-capture");
  ASSERT_TRUE(main && quick);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(quick->url, "index.html?window=quick-capture");
  EXPECT_EQ(main->title, "Kez Orbel");
  EXPECT_EQ(quick->title, "Kez Orbel Quick Capture");
  EXPECT_EQ(std::pair(main->width, main->height), std::pair(1320.0, 860.0));
  EXPECT_EQ(std::pair(quick->width, quick->height), std::pair(620.0, 360.0));
  EXPECT_EQ(main->min_width, 920.0);
  EXPECT_EQ(main->min_height, 640.0);
  EXPECT_FALSE(quick->min_width || quick->min_height || main->max_width || quick->max_width);

  // Each flag, as (main, quick-capture).
  struct Flag {
    const char* name;
    bool shell::WindowConfig::*member;
    bool main;
    bool quick;
  };
  const Flag flags[] = {
      {"create", &shell::WindowConfig::create, true, false},
      {"center", &shell::WindowConfig::center, true, true},
      {"visible", &shell::WindowConfig::visible, false, false},
      {"focused", &shell::WindowConfig::focused, true, false},
      {"decorations", &shell::WindowConfig::decorations, true, false},
      {"resizable", &shell::WindowConfig::resizable, true, false},
      {"maximizable", &shell::WindowConfig::maximizable, true, false},
      {"minimizable", &shell::WindowConfig::minimizable, true, false},
      {"closable", &shell::WindowConfig::closable, true, true},
      {"always_on_top", &shell::WindowConfig::always_on_top, false, true},
      {"skip_taskbar", &shell::WindowConfig::skip_taskbar, false, true},
      {"drag_drop_enabled", &shell::WindowConfig::drag_drop_enabled, false, true},
  };
  for (const Flag& f : flags) {
    EXPECT_EQ(main->*f.member, f.main) << "main " << f.name;
    EXPECT_EQ(quick->*f.member, f.quick) << "quick-capture " << f.name;
  }
}

TEST(GeneratedContext, TheShellCreatesOnlyTheMainWindowAndKeepsItHidden) {
  shell::Builder builder;
  auto app = builder.build(shell_context(generate_context(embedded_asset_store())));
  ASSERT_TRUE(app) << app.error().message;
  auto running = std::async(std::launch::async, [&] { return (*app)->run(); });
  ASSERT_TRUE((*app)->wait_until_ready());
  EXPECT_EQ((*app)->window_labels(), std::vector<std::string>{"main"});
  EXPECT_FALSE((*app)->get_window("main")->state().visible);
  EXPECT_NE((*app)->window_config("quick-capture"), nullptr);
  (*app)->exit(0);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(running.get(), 0);
}

TEST(AssetStore, HoldsEveryFileOfTheFrontEndCompressed) {
  const auto store = embedded_asset_store();
  const auto files = frontend_files();
  ASSERT_TRUE(files.contains("/index.html"));
  EXPECT_EQ(store->size(), files.size());
  for (const auto& [path, bytes] : files) {
    const auto got = store->get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, bytes) << path;
  }
  std::vector<std::string> iterated;
  store->iterate([&](std::string_view path, std::string_view stored) {
    iterated.emplace_back(path);
    EXPECT_NE(stored, files.at(std::string(path))) << "stored uncompressed: " << path;
  });
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : files) paths.push_back(path);
  EXPECT_EQ(iterated, paths);

  for (const char* absent : {"index.html", "/index.htm", "/INDEX.HTML", "/assets", "/", ""}) {
    EXPECT_FALSE(store->get(absent)) << absent;
  }
}

TEST(AssetStore, CarriesTheScriptHashesThePolicyNeeds) {
  const auto store = embedded_asset_store();
  const auto files = frontend_files();
  std::vector<std::string> modules;
  for (const auto& [path, bytes] : files) {
    if (path.ends_with(".js")) modules.push_back(script_hash_source(bytes));
  }
  ASSERT_FALSE(modules.empty());
  EXPECT_EQ(std::vector<std::string>(store->global_script_hashes().begin(),
                                     store->global_script_hashes().end()),
            modules);

  std::vector<std::string> page;
  for (const std::string& script : inline_scripts(files.at("/index.html"))) {
    page.push_back(script_hash_source(script));
  }
  ASSERT_EQ(page.size(), 1u) << "one inline start-up script";
  std::vector<std::string> expected = page;
  expected.insert(expected.end(), modules.begin(), modules.end());
  EXPECT_EQ(store->script_hashes("/index.html"), expected);
  EXPECT_EQ(store->script_hashes("/assets/nothing.js"), modules) << "no page entry: globals only";
}

TEST(AssetStore, PagesAreServedWithThePolicyAndItsHashes) {
  const auto store = embedded_asset_store();
  const std::string index = read_file(kFrontendDir / "index.html");
  std::string hashes;
  for (const std::string& h : store->script_hashes("/index.html")) hashes += " " + h;

  for (const char* request :
       {"/index.html?window=quick-capture", "/index.html", "", "/",
        "index.html?window=document-export&operationId=1", "/no/such/page", "/assets/missing.js"}) {
    const auto served = shell::serve_asset(*store, kPolicy, request);
    ASSERT_TRUE(served) << request;
    EXPECT_EQ(served->path, "/index.html") << request;
    EXPECT_EQ(served->body, index) << request;
    EXPECT_EQ(served->mime_type, "text/html; charset=utf-8") << request;
    EXPECT_EQ(served->content_security_policy, kPolicy + "; script-src 'self'" + hashes) << request;
  }

  for (const auto& [path, bytes] : frontend_files()) {
    if (path.ends_with(".html")) continue;
    const auto served = shell::serve_asset(*store, kPolicy, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->path, path);
    EXPECT_EQ(served->body, bytes);
    EXPECT_FALSE(served->content_security_policy) << path;
  }
}

TEST(AssetStore, DataThatDoesNotDecompressIsNotServed) {
  const auto good = embedded_asset_tables().entries.front();
  const AssetEntry entries[] = {
      {"/a.js", "not brotli at all", 17},
      {"/b.js", good.brotli, good.size + 1},  // decompresses short of its recorded size
      {"/c.js", good.brotli.substr(0, good.brotli.size() / 2), good.size},  // truncated
      {"/d.js", good.brotli, good.size},
  };
  const AssetStore store(AssetTables{entries, {}, {}});
  EXPECT_FALSE(store.get("/a.js"));
  EXPECT_FALSE(store.get("/b.js"));
  EXPECT_FALSE(store.get("/c.js"));
  EXPECT_TRUE(store.get("/d.js"));
  EXPECT_TRUE(store.script_hashes("/index.html").empty());

  const AssetEntry unordered[] = {{"/b", "", 0}, {"/a", "", 0}};
  EXPECT_THROW(AssetStore(AssetTables{unordered, {}, {}}), orbel::Panic);
}

TEST(AssetStore, AScriptHashIsTheQuotedSha256OfItsExactBytes) {
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

}  // namespace
}  // namespace orbel::desktop
