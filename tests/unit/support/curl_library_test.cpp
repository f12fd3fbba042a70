/*
 * Checks that libcurl loads on first use, that calls reach it through the forwarding functions,
 * and that a failed load names its cause. No transfer is started, so the URLs are only parsed or
 * stored. The status check comes first because the later calls depend on a loaded library.
 */
#include "support/curl_library.h"

#include <curl/curl.h>

#include <string>

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(CurlLibrary, LoadsAtFirstUseAndNamesWhatIsMissing) {
  ASSERT_TRUE(curl_library_status()) << curl_library_status().error();
  // The forwarding functions reach the loaded library, the variadic ones with each kind of value.
  CURLU* url = curl_url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(curl_url_set(url, CURLUPART_URL, "https://example.test:8443/a?b", 0), CURLUE_OK);
  char* port = nullptr;
  ASSERT_EQ(curl_url_get(url, CURLUPART_PORT, &port, 0), CURLUE_OK);
  EXPECT_EQ(std::string(port), "8443");
  curl_free(port);
  curl_url_cleanup(url);
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  // The variadic value must have the type its option expects: a long here, then a pointer, then a
  // curl_off_t wide enough for 2 to the 40th.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1) << 40), CURLE_OK);
  // An option whose value is refused reaches libcurl's own check.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_SSLVERSION, 1000L), CURLE_BAD_FUNCTION_ARGUMENT);
  char* effective = nullptr;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
  curl_easy_cleanup(easy);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");

  struct Case {
    std::string library;
    std::string error_start;
  };
  // The first name fails at opening; the second opens but lacks the curl functions.
  Case const cases[] = {
      {"libcurl-absent.so.4", "本机 libcurl 不可用：libcurl-absent.so.4："},
      {"libc.so.6", "本机 libcurl 不可用：libc.so.6：缺少函数 curl_global_init"},
  };
  for (Case const& c : cases) {
    auto const failed = load_curl_library_for_testing(c.library);
    ASSERT_FALSE(failed) << c.library;
    EXPECT_TRUE(failed.error().starts_with(c.error_start)) << failed.error();
  }
}

}  // namespace
}  // namespace orv
