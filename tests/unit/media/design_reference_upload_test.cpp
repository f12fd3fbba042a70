/*
 * Runs design_reference_upload over TLS against a development object store that verifies
 * signatures, and checks the stored object, the presigned link and the refusals. The fixture
 * starts the services, writes their CA certificate to a temporary file and registers the key pair
 * that the settings carry, so client and store agree on the secret. Tests then compare what upload
 * answers with what the store recorded. Requests signed or presigned directly in the tests cover
 * wrong secrets, altered signatures and old timestamps, which upload itself offers no way to
 * produce.
 */
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/design_reference_upload.h"
#include "media/object_store_signing.h"
#include "support/http_client.h"
#include "support/base64.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"
#include "tools/dev-services/dev_services.h"
#include "tools/dev-services/object_store.h"

namespace orv {
namespace {

constexpr char kAccessKeyId[] = "AKLTdummyaccesskeyid000000000000000000000000000";
constexpr char kSecretKey[] = "ZHVixRktq6ZigpU9GFLaJ7Tzni0aQTjaNc4zBVFcR50bndtpkmOfzJ5zjwP=";
// The id and secret here must equal the two constants above: SetUp registers those with the store,
// while the upload signs with this text. If they differ, signed uploads are refused with 403.
constexpr char kCredentials[] =
    "TOS_ACCESS_KEY_ID=AKLTdummyaccesskeyid000000000000000000000000000\n"
    "TOS_MCOSXE_VXNNKU_LBL=WDNkuEgol8AcroE8WHOoB2Inbl7rWXluFz2bAQElL05davavisSllM2jgwE=\n";
// The same key id with another secret: what a signing mistake with the secret looks like to the store.
constexpr char kWrongSecretCredentials[] =
    "TOS_ACCESS_KEY_ID=AKLTdummyaccesskeyid000000000000000000000000000\n"
    "TOS_SECRET_ACCESS_KEY=d3Xtpuzee9NvnrO7\n";

// Returns raw bytes, the 8-byte signature included, so the size can be compared directly with
// kReferenceUploadMaxBytes.
std::string png_of_size(std::size_t bytes) {
  std::string content("\x89PNG\r\n\x1A\n", 8);
  content.resize(bytes, 'x');
  return content;
}

// The header is passed without its comma, which is added here. It carries the declared type, which
// tests can vary independently of the bytes.
std::string data_url(std::string_view header, std::string const& bytes) {
  return std::string(header) + "," + base64_encode(bytes);
}

class ReferenceUpload : public ::testing::Test {
 protected:
  // This is SetUp and not the constructor because the ASSERT macros return from the function,
  // which a constructor does not allow. The services must be running before their CA certificate
  // and connection override can be read.
  void SetUp() override {
    auto started = dev_services::DevServices::start({});
    ASSERT_TRUE(started) << started.error();
    services = std::move(*started);
    ca_file = temp.path() / "ca.pem";
    ASSERT_TRUE(write_file_atomic(ca_file, services->object_store_ca_pem()));
    settings.bucket = dev_services::kDevObjectStoreBucket;
    // The bucket's host name ends in .invalid, which is reserved never to resolve, so connections
    // need this override to reach the store. The URL and the Host header keep the bucket name.
    settings.connect_to = services->object_store_connect_to();
    settings.extra_ca_file = ca_file.string();
    settings.credentials = kCredentials;
    services->object_store().add_key(kAccessKeyId, kSecretKey);
  }

  Result<std::string> upload(std::string const& url) { return design_reference_upload(settings, url); }

  // A client that reaches the store as the upload does.
  HttpClient store_client() const {
    HttpClientOptions options;
    options.connect_to = settings.connect_to;
    options.extra_ca_file = settings.extra_ca_file;
    options.proxy = {};
    return HttpClient::build(std::move(options)).value();
  }
  // Gives -1 when no HTTP answer arrives, so a connection or TLS failure cannot pass for an
  // expected 403.
  int status_of(HttpRequest request) const {
    auto answer = store_client().send(std::move(request));
    return answer ? answer->status : -1;
  }

  // Declared before the services, so it is destroyed after them and the CA file lasts as long as
  // they do.
  testing::TempDir temp;
  std::unique_ptr<dev_services::DevServices> services;
  std::filesystem::path ca_file;
  ObjectStoreSettings settings;
};

// Needs no store: it fixes how the parts of a signed PUT map to the request. The path is appended
// to the https bucket host, and authorization, payload hash and timestamp are copied unchanged
// into their headers, as a changed value would no longer match the signature.
TEST(ReferencePutRequest, HeadersInOrder) {
  SignedPut const signed_put{"/a/b.png", std::string(64, 'e'), "20260709T083015Z", "TOS4-HMAC-SHA256 Credential=x"};
  std::vector<std::uint8_t> const body{1, 2};
  auto const request = reference_put_request("bucket.test", signed_put, "image/png", body);
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.url, "https://bucket.test/a/b.png");
  HttpHeaders const expected{{"Authorization", signed_put.authorization},
                             {"Content-Type", "image/png"},
                             {"x-tos-content-sha256", signed_put.payload_hash},
                             {"x-tos-date", signed_put.timestamp}};
  EXPECT_EQ(request.headers, expected);
  EXPECT_EQ(std::get<HttpRawBody>(request.body).bytes, std::string("\x01\x02", 2));
}

TEST_F(ReferenceUpload, UploadsAndAnswersAPresignedUrl) {
  // Exactly the maximum size is accepted; the end of this test adds one byte and is refused.
  std::string const png = png_of_size(kReferenceUploadMaxBytes);
  auto url = upload(data_url("data:image/png;base64", png));
  ASSERT_TRUE(url) << url.error();
  // The object name must be a version 4 UUID, hence the fixed 4 and the [89ab] variant digit. The
  // query must begin with the algorithm and end with expiry, signed headers and signature in this
  // order; what lies between is left open.
  std::regex const shape(R"(https://orvendale-dev-bucket\.tos\.invalid/orvendale/design-references/)"
                         R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.png\?X-Tos-Algorithm=.*)"
                         R"(&X-Tos-Expires=600&X-Tos-SignedHeaders=host&X-Tos-Signature=[0-9a-f]{64})");
  EXPECT_TRUE(std::regex_match(*url, shape)) << *url;

  auto const requests = services->object_store().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, 200);  // the store checked the signed headers and the digest
  EXPECT_EQ(requests[0].header("Host"), dev_services::kDevObjectStoreBucket);
  EXPECT_EQ(requests[0].body, png);
  // Cuts scheme and host from the link but keeps the leading slash, which the store's object
  // lookup is given here. The query is removed in the next line.
  auto const path = url->substr(std::string("https://").size() + std::string(dev_services::kDevObjectStoreBucket).size());
  auto stored = services->object_store().object(path.substr(0, path.find('?')));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content_type, "image/png");

  // One byte more is refused before anything is sent, however supported its type.
  EXPECT_EQ(upload(data_url("data:image/png;base64", png + "x")).error(), "单张参考图必须小于 8 MB");
  EXPECT_EQ(services->object_store().requests().size(), 1u);
}

// The store checks signatures as the service does: the link the upload answers fetches the picture, and any
// change to the link, its age or its key, or to a signed upload, is refused.
TEST_F(ReferenceUpload, TheStoreVerifiesSignaturesOfLinksAndUploads) {
  std::string const png = png_of_size(64);
  auto const url = upload(data_url("data:image/png;base64", png));
  ASSERT_TRUE(url) << url.error();
  auto fetched = store_client().send(HttpRequest::get(*url));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body, png);

  // The query goes first, then scheme and host. The signing functions take the key without its
  // leading slash, so one more character is dropped below.
  auto const path = url->substr(0, url->find('?')).substr(std::string("https://").size() +
                                                           std::string(dev_services::kDevObjectStoreBucket).size());
  std::string const key = path.substr(1);
  auto const now = current_unix_seconds();
  // Replaces the last signature digit with 0, or with 1 if it was already 0, so the result differs
  // whatever the signature was.
  auto const tampered_signature = [&] {
    std::string changed = *url;
    changed.back() = changed.back() == '0' ? '1' : '0';
    return changed;
  }();
  auto const longer_life = std::regex_replace(*url, std::regex("X-Tos-Expires=600"), "X-Tos-Expires=6000");
  struct Case {
    char const* what;
    std::string url;
    int status;
  };
  // With a lifetime of 600 s, a link signed at now - 601 ended a second ago, while one signed at
  // now - 500 has about 100 s left. The valid case matters: it shows that links presigned here
  // work, so the 403 of the expired and wrong-secret ones comes from age and secret.
  for (auto const& c : std::vector<Case>{
           {"signature changed", tampered_signature, 403},
           {"lifetime changed", longer_life, 403},
           {"other object", std::regex_replace(*url, std::regex(R"(\.png\?)"), ".jpg?"), 403},
           {"no signature", url->substr(0, url->find("&X-Tos-Signature")), 403},
           {"unsigned", url->substr(0, url->find('?')), 403},
           {"expired", presign_object_url(kCredentials, settings.bucket, key, 600, now - 601).value(), 403},
           {"still valid", presign_object_url(kCredentials, settings.bucket, key, 600, now - 500).value(), 200},
           {"wrong secret", presign_object_url(kWrongSecretCredentials, settings.bucket, key, 600, now).value(), 403},
       }) {
    EXPECT_EQ(status_of(HttpRequest::get(c.url)), c.status) << c.what << ": " << c.url;
  }

  // Uploads: a signature made with the wrong secret, or one changed in transit, stores nothing.
  auto const stored = services->object_store().object_count();
  std::vector<std::uint8_t> const body(png.begin(), png.end());
  // Signing and sending are separate calls, which lets the test use another secret, alter the
  // authorization or backdate the timestamp before the PUT goes out.
  auto wrong = sign_object_put(kWrongSecretCredentials, settings.bucket, "orvendale/x.png", body, now).value();
  EXPECT_EQ(status_of(reference_put_request(settings.bucket, wrong, "image/png", body)), 403);
  auto changed = sign_object_put(kCredentials, settings.bucket, "orvendale/x.png", body, now).value();
  changed.authorization.back() = changed.authorization.back() == '0' ? '1' : '0';
  EXPECT_EQ(status_of(reference_put_request(settings.bucket, changed, "image/png", body)), 403);
  // The signature itself is correct, but its time is an hour old, and the store refuses it for
  // that.
  auto stale = sign_object_put(kCredentials, settings.bucket, "orvendale/x.png", body, now - 3600).value();
  EXPECT_EQ(status_of(reference_put_request(settings.bucket, stale, "image/png", body)), 403);
  EXPECT_EQ(services->object_store().object_count(), stored);
  // The control case: same object name, body and time as the refused uploads, now signed properly.
  // It comes after the object count is compared, since it does store something.
  auto const good = sign_object_put(kCredentials, settings.bucket, "orvendale/x.png", body, now).value();
  EXPECT_EQ(status_of(reference_put_request(settings.bucket, good, "image/png", body)), 200);
}

TEST_F(ReferenceUpload, TypesAndFreshKeys) {
  std::string const jpeg = "\xFF\xD8\xFF\xE0 jpeg bytes";
  // The explicit length of 16 is needed because the RIFF size field holds zero bytes, at which a
  // plain C string would end.
  std::string const webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "data";
  auto first = upload(data_url("data:image/jpg;base64", jpeg));
  auto second = upload(data_url("data:image/jpeg;base64", jpeg));
  auto third = upload(data_url("data:image/webp;base64", webp));
  ASSERT_TRUE(first && second && third);
  // The same JPEG bytes uploaded twice give two links and two objects, so nothing is overwritten
  // or shared. Both spellings, jpg and jpeg, end up with the .jpg suffix and the type image/jpeg.
  EXPECT_NE(*first, *second);
  EXPECT_NE(first->find(".jpg?"), std::string::npos);
  EXPECT_NE(second->find(".jpg?"), std::string::npos);
  EXPECT_NE(third->find(".webp?"), std::string::npos);
  auto const requests = services->object_store().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Content-Type"), "image/jpeg");
  EXPECT_EQ(requests[1].header("Content-Type"), "image/jpeg");
  EXPECT_EQ(requests[2].header("Content-Type"), "image/webp");
  EXPECT_EQ(services->object_store().object_count(), 3u);
}

TEST_F(ReferenceUpload, RefusalsAndStatuses) {
  std::string const png = data_url("data:image/png;base64", png_of_size(100));
  // An unsupported type and an empty payload have separate texts: the GIF is refused for its type,
  // the PNG header with nothing after the comma for its size.
  EXPECT_EQ(upload("data:image/gif;base64,R0lGODlh").error(), "不支持的图片格式");
  EXPECT_EQ(upload("data:image/png;base64,").error(), "图片数据大小异常");

  // A status of 204 counts as success just like 200. Other statuses are reported with their reason
  // phrase, and 599, which has none, gets a placeholder.
  services->object_store().script_status(204);
  EXPECT_TRUE(upload(png));
  services->object_store().script_status(404);
  EXPECT_EQ(upload(png).error(), "参考图上传失败（HTTP 404 Not Found）");
  services->object_store().script_status(599);
  EXPECT_EQ(upload(png).error(), "参考图上传失败（HTTP 599 <unknown status code>）");

  // Missing keys: nothing is sent.
  auto const sent = services->object_store().requests().size();
  // One key of the pair is not enough: the id is present but the secret is missing.
  settings.credentials = "TOS_ACCESS_KEY_ID=AK\n";
  EXPECT_EQ(upload(png).error(), "未配置对象存储凭证");
  EXPECT_EQ(services->object_store().requests().size(), sent);

  // The peer is verified: without the dev CA the store is not trusted.
  settings.credentials = kCredentials;
  // The full credentials are restored first, otherwise the upload would stop at the credentials
  // error and never reach the TLS handshake. The handshake fails before any HTTP request, so the
  // store's count stays the same.
  settings.extra_ca_file.reset();
  EXPECT_EQ(upload(png).error(), "无法连接对象存储服务");
  EXPECT_EQ(services->object_store().requests().size(), sent);
}

}  // namespace
}  // namespace orv
