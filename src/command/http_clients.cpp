/*
 * Hands out two HTTP clients that are built on first use and then shared, and builds separate ones
 * for callers with limits of their own. Both shared getters go through get_or_build, which runs
 * the build under the cell's mutex and keeps its outcome. Every build ends in build_client, which
 * takes the override if one is set. A build takes the builder mutex while it holds a cell's, so
 * code that holds the builder mutex must not wait for a cell.
 */
#include "command/http_clients.h"

#include <mutex>
#include <optional>
#include <utility>

namespace orv {

namespace {

// Filled at most once: the first outcome, success or failure, is kept for the rest of the run. Callers that
// arrive during the build wait for it.
struct ClientCell {
  std::mutex mutex;
  std::optional<Result<HttpClient>> outcome;
  int builds = 0;
};

// Allocated once and not deleted, so the cell stays valid for code that still runs while static
// objects are destroyed at exit.
ClientCell& account_cell() {
  static auto* cell = new ClientCell;
  return *cell;
}

ClientCell& model_cell() {
  static auto* cell = new ClientCell;
  return *cell;
}

std::mutex& builder_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

HttpClientBuilder& builder_override() {
  static auto* builder = new HttpClientBuilder;
  return *builder;
}

Result<HttpClient> build_client(HttpClientOptions options) {
  HttpClientBuilder builder;
  {
    // The builder is copied under the lock and called outside it, so a slow build for one cell
    // does not hold up the other.
    std::lock_guard lock(builder_mutex());
    builder = builder_override();
  }
  return builder ? builder(std::move(options)) : HttpClient::build(std::move(options));
}

template <typename Build>
Result<HttpClient> get_or_build(ClientCell& cell, Build build) {
  std::lock_guard lock(cell.mutex);
  // Tests whether an outcome is stored, not whether it succeeded, so a kept failure is returned
  // without another build.
  if (!cell.outcome) {
    ++cell.builds;
    cell.outcome = build();
  }
  return *cell.outcome;
}

HttpClientOptions options_with_limit(std::chrono::milliseconds limit) {
  HttpClientOptions options;
  options.time_limit = limit;
  return options;
}

}  // namespace

Result<HttpClient> account_http_client() {
  return get_or_build(account_cell(), [] () -> Result<HttpClient> {
    auto options = options_with_limit(kAccountHttpTimeLimit);
    options.answer_time_limit = kAccountAnswerTimeLimit;
    options.max_answer_bytes = kAccountAnswerMaxBytes;
    auto client = build_client(std::move(options));
    if (!client) return fail(kAccountHttpClientUnavailable);
    return client;
  });
}

Result<HttpClient> build_dedicated_http_client(HttpClientOptions options) { return build_client(std::move(options)); }

Result<HttpClient> model_http_client() {
  return get_or_build(model_cell(), [] { return build_client(options_with_limit(kModelHttpTimeLimit)); });
}

void set_http_client_builder_for_testing(HttpClientBuilder builder) {
  {
    std::lock_guard lock(builder_mutex());
    builder_override() = std::move(builder);
  }
  // The builder is replaced before the cells are emptied; the other way round, a call in between
  // could refill a cell from the old builder. A build in progress holds its cell's mutex, so the
  // reset waits for it and then drops its outcome.
  for (ClientCell* cell : {&account_cell(), &model_cell()}) {
    std::lock_guard lock(cell->mutex);
    cell->outcome.reset();
    cell->builds = 0;
  }
}

int account_http_client_build_count() {
  std::lock_guard lock(account_cell().mutex);
  return account_cell().builds;
}

int model_http_client_build_count() {
  std::lock_guard lock(model_cell().mutex);
  return model_cell().builds;
}

}  // namespace orv
