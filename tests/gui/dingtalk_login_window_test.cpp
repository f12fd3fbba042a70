// The DingTalk login window under Xvfb against a loopback HTTPS server that plays the account service with a
// certificate made here: the state cookie reaches the server, an untrusted redirect stays blocked, and the
// success page hands exactly one ticket to the app window and closes the login window.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "account_service/service_address.h"
#include "accounts/dingtalk_oauth_window.h"
#include "context/app_context.h"
#include "host/gtk_host.h"
#include "host/remote_web_window.gtk.h"
#include "shell/run.h"
#include "shell/startup_log.h"
#include "support/files.h"
#include "tests/gui/gui_run.h"

namespace orv {
namespace {

// Runs the application with a small test page as its main page and takes the login window through
// a whole sign-in. The page registers its listeners before it invokes "begin", so no event is
// missed. TestHandler then opens the window, waits until the startup log shows the blocked
// redirect, and loads the callback address. The resulting event returns through the page as a
// "ticket" or "error" command, which ends the run with SIGTERM. The server and the handler's
// threads record into one Seen under its mutex, and the test checks it after run_application
// returns.
constexpr char kPage[] = R"html(<!doctype html><meta charset="utf-8"><title>main</title>
<script>
const bridge = window.__ORVENDALE__;
bridge.listen('dingtalk-oauth-ticket', ({ payload }) => bridge.invoke('ticket', { payload }));
bridge.listen('dingtalk-oauth-error', ({ payload }) => bridge.invoke('error', { payload }));
bridge.invoke('begin', {});
</script>)html";

// The authorize page follows a link whose redirect leaves the trusted hosts. Once that is blocked, the test
// sends the window to the callback, which redirects to the success page with a ticket.
constexpr char kAuthorizePage[] = R"html(<!doctype html><meta charset="utf-8"><title>authorize</title>
<script>setTimeout(() => { location.href = '/hop'; }, 100);</script>)html";

// Searches the whole tree for the log's file name and returns the first match. A missing or
// unreadable file gives an empty string, which a polling caller can take as "not yet".
std::string startup_log_text(std::filesystem::path const& home) {
  // Read while the program writes: a file replaced under the walk ends this look, not the process.
  std::error_code error;
  // The error_code overloads report a vanished directory through `error` instead of throwing, and
  // the loop condition then ends the search.
  for (std::filesystem::recursive_directory_iterator it(home, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() == kStartupLogFileName) {
      return read_file_text(it->path()).value_or("");
    }
  }
  return {};
}

// Serves the test page in place of the application's own assets; other paths are reported as not
// found.
class TestAssets : public AssetSource {
 public:
  std::optional<Asset> find(std::string_view path) const override {
    if (path == "index.html") {
      return Asset{"text/html; charset=utf-8", kPage, {}};
    }
    return std::nullopt;
  }
};

struct PemPair {
  std::string certificate;
  std::string key;
};

// The pointer leads into the BIO's own buffer, which has no terminating NUL, so the text is copied
// by length and must be taken before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// A self-signed certificate for 127.0.0.1, valid for a day.
PemPair make_certificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* certificate = X509_new();
  // The version field counts from zero: 2 stands for X.509 v3, which the extension below requires.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  // Both times are offsets in seconds from now. Starting 60 s in the past keeps a small clock
  // difference from making the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 60 * 60);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(certificate, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(certificate, san, -1);
  // X509_add_ext stored its own copy, so this one is still ours to free.
  X509_EXTENSION_free(san);
  // The signature covers the fields set above, so a later change to them would make it invalid.
  X509_sign(certificate, key, EVP_sha256());

  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, certificate);
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  PemPair pair{bio_text(cert_bio), bio_text(key_bio)};
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return pair;
}

// Written from the server's callback and the handler's threads and read by the test body, so hold
// the mutex for each access.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> paths;
  // One entry per request, empty when no Cookie header came, so the size also counts the requests.
  std::vector<std::string> authorize_cookies;
  std::vector<std::string> callback_cookies;
  std::vector<std::string> tickets;
  std::vector<std::string> errors;
  // Stays at this text if the worker never got a result from opening the window.
  std::string open_result = "not opened";
  bool login_window_gone = false;
  std::string log;
};

// The account service's pages, served on the main loop.
class LoopbackHttpsService {
 public:
  LoopbackHttpsService(PemPair const& pem, Seen& seen) : seen_(seen) {
    GError* error = nullptr;
    // GLib reads the certificate and its private key from the same PEM text, so the two are
    // joined.
    std::string const both = pem.certificate + pem.key;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(both.c_str(), -1, &error);
    EXPECT_NE(certificate, nullptr) << (error ? error->message : "");
    server_ = soup_server_new("tls-certificate", certificate, nullptr);
    g_object_unref(certificate);
    // A null path registers the handler for every path. It receives `this` as a plain pointer, so
    // the object must stay where it is while the server lives.
    soup_server_add_handler(server_, nullptr, &LoopbackHttpsService::on_request, this, nullptr);
    bool const listening = soup_server_listen_local(
        server_, 0, static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS),
        &error);
    EXPECT_TRUE(listening) << (error ? error->message : "");
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~LoopbackHttpsService() { g_object_unref(server_); }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  // Records the request first, then answers it without holding the lock. The path comes without
  // its query, so the state and code values do not end up in `paths`.
  static void on_request(SoupServer*, SoupServerMessage* message, char const* path, GHashTable*, gpointer data) {
    auto* self = static_cast<LoopbackHttpsService*>(data);
    std::string const where = path;
    {
      std::lock_guard lock(self->seen_.mutex);
      self->seen_.paths.push_back(where);
      char const* cookie = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Cookie");
      if (where == "/authorize") {
        self->seen_.authorize_cookies.emplace_back(cookie != nullptr ? cookie : "");
      } else if (where == "/api/auth/dingtalk/callback") {
        self->seen_.callback_cookies.emplace_back(cookie != nullptr ? cookie : "");
      }
    }
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    if (where == "/authorize") {
      soup_server_message_set_status(message, 200, nullptr);
      // SOUP_MEMORY_STATIC means the bytes are not copied, which suits a constant at namespace
      // scope. The -1 leaves out the terminating NUL.
      soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, kAuthorizePage, sizeof kAuthorizePage - 1);
    } else if (where == "/hop") {
      soup_server_message_set_status(message, 302, nullptr);
      // Same machine and port but another host name, which is enough to leave the trusted host.
      // The "secret" in the query lets the test check that queries stay out of the log.
      std::string const target = "https://localhost:" + std::to_string(self->port_) + "/elsewhere?state=secret";
      soup_message_headers_replace(headers, "Location", target.c_str());
    } else if (where == "/api/auth/dingtalk/callback") {
      soup_server_message_set_status(message, 302, nullptr);
      // The ticket is sent with an encoded space on each side, so the application has to trim it:
      // " T " must arrive as "T".
      std::string const target = self->origin() + "/auth/dingtalk/success?ticket=%20T%20";
      soup_message_headers_replace(headers, "Location", target.c_str());
    } else {
      // The redirect targets would also end here, but their paths are already recorded, so the
      // test can tell whether they were requested.
      soup_server_message_set_status(message, 404, nullptr);
    }
  }

  Seen& seen_;
  SoupServer* server_ = nullptr;
  unsigned port_ = 0;
};

// The handler must exist before the app is built; its target only once the server runs.
class ForwardingHandler : public CommandHandler {
 public:
  // `target` must be set before the first command arrives; the setup hook below does that before
  // it calls the default hook.
  void handle(CommandRequest request, CommandReply reply) override { target->handle(std::move(request), std::move(reply)); }
  std::shared_ptr<CommandHandler> target;
};

class TestHandler : public CommandHandler {
 public:
  TestHandler(Seen& seen, std::string origin, std::filesystem::path home)
      : seen_(seen), origin_(std::move(origin)), home_(std::move(home)) {}
  // Must run before "begin" arrives, since the worker threads use the pointer without a check.
  void attach(AppHandle& app) { app_ = &app; }

  void handle(CommandRequest request, CommandReply reply) override {
    Json args = std::get<Json>(request.body);
    if (request.name == "begin") {
      reply(Json(nullptr));
      // As the start command does: from a worker, once the start request answered.
      std::thread([this] {
        Status opened = open_dingtalk_oauth_window(*app_, origin_ + "/authorize?state=st-1", "st-1");
        {
          std::lock_guard lock(seen_.mutex);
          seen_.open_result = opened ? "ok" : opened.error();
        }
        // Waits for the log entry instead of a fixed time, because loading the callback too early
        // could replace the redirect before it is blocked.
        while (startup_log_text(home_).find("navigation-blocked") == std::string::npos) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (auto window = app_->find_remote_window(kDingTalkWindowLabel)) {
          (void)window->load(origin_ + "/api/auth/dingtalk/callback?code=c");
        }
      }).detach();
    } else if (request.name == "ticket" || request.name == "error") {
      {
        // The payload is kept as JSON text, so a string ticket is stored with its quotes.
        std::lock_guard lock(seen_.mutex);
        (request.name == "ticket" ? seen_.tickets : seen_.errors).push_back(args["payload"].dump());
      }
      reply(Json(nullptr));
      // Long enough for a second event to show, then the end.
      std::thread([this] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        {
          std::lock_guard lock(seen_.mutex);
          seen_.login_window_gone = app_->find_remote_window(kDingTalkWindowLabel) == nullptr;
        }
        // Sent after the last result is stored, because the signal ends the run and the test then
        // reads those results.
        kill(getpid(), SIGTERM);
      }).detach();
    } else {
      reply(fail("unknown command"));
    }
  }

 private:
  Seen& seen_;
  std::string origin_;
  std::filesystem::path home_;
  AppHandle* app_ = nullptr;
};

TEST(DingTalkLoginWindow, CookieBlockedRedirectAndOneTicket) {
  char pattern[] = "/tmp/orv-gui-XXXXXX";
  // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path home = pattern;
  // Set before the application starts, so that its data, cache and state go to a fresh directory:
  // no cookie or log entry of an earlier run can affect the checks.
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);

  Seen seen;
  PemPair const pem = make_certificate();
  // Declared outside the hook that fills them, so they last for the whole run.
  std::unique_ptr<LoopbackHttpsService> service;
  std::shared_ptr<TestHandler> handler;

  RunOptions options = testing::gui_run_options("dingtalk_login_window_test", std::chrono::seconds(120),
                                                 "the login window never delivered a ticket");
  options.generate_context = [] {
    AppContext context = generate_context();
    context.assets = std::make_shared<TestAssets>();
    return context;
  };
  auto forward = std::make_shared<ForwardingHandler>();
  options.command_handler = forward;
  options.setup_hook = [&](AppHandle& app, AppConfig const& config) -> Status {
    // The toolkit runs now: the server is served by its loop.
    service = std::make_unique<LoopbackHttpsService>(pem, seen);
    // Possible only now, because the port is known once the server listens.
    set_account_service_base_url_for_testing(service->origin());
    // The certificate is self-signed, so the login window would refuse it without this exception,
    // which is given for this one host.
    allow_remote_window_certificate_for_testing(pem.certificate, "127.0.0.1");
    handler = std::make_shared<TestHandler>(seen, service->origin(), home);
    handler->attach(app);
    forward->target = handler;
    return default_setup_hook(app, config);
  };

  EXPECT_EQ(run_application(std::move(options)), 0);
  // The override is global to the process and would otherwise reach later tests.
  set_account_service_base_url_for_testing(std::nullopt);

  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.open_result, "ok");
  ASSERT_EQ(seen.authorize_cookies.size(), 1u);
  // Both cookies match the path "/authorize": the store sends the one for "/" and no other.
  EXPECT_EQ(seen.authorize_cookies[0], "dingtalk_oauth_state=st-1");
  // The callback's path lies under both.
  ASSERT_EQ(seen.callback_cookies.size(), 1u);
  // Two cookies with the same name and value but different paths, joined in one header.
  EXPECT_EQ(seen.callback_cookies[0], "dingtalk_oauth_state=st-1; dingtalk_oauth_state=st-1");
  // Exactly one entry, already trimmed, and with the quotes that dump() adds.
  EXPECT_EQ(seen.tickets, (std::vector<std::string>{"\"T\""}));
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_TRUE(seen.login_window_gone);
  EXPECT_EQ(std::ranges::count(seen.paths, "/elsewhere"), 0) << "the untrusted redirect was followed";
  EXPECT_EQ(std::ranges::count(seen.paths, "/auth/dingtalk/success"), 0) << "the success page was loaded";
  // Shows that the redirect was really reached, so the zero count for its target is the result of
  // blocking.
  EXPECT_EQ(std::ranges::count(seen.paths, "/hop"), 1);

  std::string const log = startup_log_text(home);
  EXPECT_NE(log.find("[dingtalk-oauth] navigation-blocked: localhost/elsewhere\n"), std::string::npos) << log;
  // These three look for the redirect's query value, the state value and the ticket address, none
  // of which may reach the log.
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("st-1"), std::string::npos);
  EXPECT_EQ(log.find("ticket"), std::string::npos);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace orv
