#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "support/http_client.h"
#include "support/result.h"

namespace orv {

constexpr auto kAccountHttpTimeLimit = std::chrono::seconds(20);
constexpr auto kModelHttpTimeLimit = std::chrono::seconds(180);
// An answer of the account and community services read whole: within a minute and at most 16 MiB, so a
// trickling or endless answer cannot hold a login or the memory.
constexpr auto kAccountAnswerTimeLimit = std::chrono::seconds(60);
constexpr std::size_t kAccountAnswerMaxBytes = 16 * 1024 * 1024;
inline constexpr char kAccountHttpClientUnavailable[] = "无法初始化账号服务连接";

// The client of the account and community services (20 s per wait; answers read whole within
// kAccountAnswerTimeLimit and kAccountAnswerMaxBytes), built on first use. When that build fails, this
// and every later call of the run answer "无法初始化账号服务连接"; the build is never tried again.
Result<HttpClient> account_http_client();

// The client of the model gateway (180 s), built on first use. When that build fails, this and every later
// call answer the build's own error text.
Result<HttpClient> model_http_client();

// A client of its own for one purpose (a download with its own limits), built as the shared clients are.
Result<HttpClient> build_dedicated_http_client(HttpClientOptions options);

// Tests only. Replaces how both clients are built (nullptr restores HttpClient::build), empties both cells
// and sets their build counts to zero.
using HttpClientBuilder = std::function<Result<HttpClient>(HttpClientOptions)>;
void set_http_client_builder_for_testing(HttpClientBuilder builder);
int account_http_client_build_count();
int model_http_client_build_count();

}  // namespace orv
