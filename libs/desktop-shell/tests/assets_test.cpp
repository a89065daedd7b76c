#include "orbel/shell/assets.hpp"

#include <map>

#include "support/test_support.hpp"

namespace orbel::shell {
namespace {

class FakeAssets : public AssetProvider {
 public:
  explicit FakeAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::string> get(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  void iterate(
      const std::function<void(std::string_view, std::string_view)>& visit) const override {
    for (const auto& [p, b] : files_) visit(p, b);
  }
  std::vector<std::string> script_hashes(std::string_view page) const override {
    std::vector<std::string> out;
    if (page == "/index.html") out.push_back("'sha256-page'");
    out.push_back("'sha256-module'");
    return out;
  }

 private:
  std::map<std::string, std::string> files_;
};

constexpr std::string_view kPolicy = "default-src 'self'; img-src 'self' data:";

TEST(ServeAssetTest, LooksUpThePathThenItsIndexThenTheMainPage) {
  FakeAssets assets(
      {{"/index.html", "<main>"}, {"/assets/app-1.js", "js"}, {"/docs/index.html", "<docs>"}});
  struct Case {
    const char* request;
    const char* served_from;
  };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html?window=quick-capture", "/index.html"},
      {"/index.html#top", "/index.html"},
      {"/assets/app-1.js", "/assets/app-1.js"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/missing.js", "/index.html"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(assets, kPolicy, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.served_from) << c.request;
  }
  auto js = serve_asset(assets, kPolicy, "/assets/app-1.js");
  EXPECT_EQ(js->mime_type, "text/javascript; charset=utf-8");
  EXPECT_FALSE(js->content_security_policy.has_value()) << "the policy goes with pages only";
  auto page = serve_asset(assets, kPolicy, "/");
  EXPECT_EQ(page->body, "<main>");
  EXPECT_EQ(page->content_security_policy,
            "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-page' "
            "'sha256-module'");
  EXPECT_FALSE(serve_asset(FakeAssets(std::map<std::string, std::string>{{"/a.js", "x"}}), kPolicy,
                           "/a.css"))
      << "nothing when /index.html itself is missing";
}

TEST(PolicyTest, HashesJoinAnExistingScriptSource) {
  const std::vector<std::string> hashes{"'sha256-a'"};
  EXPECT_EQ(policy_with_script_hashes("default-src 'self'; script-src 'self' ; img-src x", hashes),
            "default-src 'self'; script-src 'self' 'sha256-a' ; img-src x");
  EXPECT_EQ(policy_with_script_hashes("script-src 'none'", hashes), "script-src 'none' 'sha256-a'");
  EXPECT_EQ(policy_with_script_hashes("default-src 'self';", hashes),
            "default-src 'self'; script-src 'self' 'sha256-a'");
  EXPECT_EQ(policy_with_script_hashes("default-src 'self'", {}), "default-src 'self'");
}

}  // namespace
}  // namespace orbel::shell
