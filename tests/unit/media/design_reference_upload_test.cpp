#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/design_reference_upload.h"
#include "support/base64.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"
#include "tools/dev-services/dev_services.h"
#include "tools/dev-services/object_store.h"

namespace orv {
namespace {

constexpr char kCredentials[] =
    "TOS_ACCESS_KEY_ID=AKLTdummyaccesskeyid000000000000000000000000000\n"
    "TOS_SECRET_ACCESS_KEY=ZHVtbXktc2VjcmV0LWFjY2Vzcy1rZXktZm9yLXNpZ25pbmctdmVjdG9yczA=\n";

std::string png_of_size(std::size_t bytes) {
  std::string content("\x89PNG\r\n\x1A\n", 8);
  content.resize(bytes, 'x');
  return content;
}

std::string data_url(std::string_view header, std::string const& bytes) {
  return std::string(header) + "," + base64_encode(bytes);
}

class ReferenceUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = dev_services::DevServices::start({});
    ASSERT_TRUE(started) << started.error();
    services = std::move(*started);
    ca_file = temp.path() / "ca.pem";
    ASSERT_TRUE(write_file_atomic(ca_file, services->object_store_ca_pem()));
    settings.bucket = dev_services::kDevObjectStoreBucket;
    settings.connect_to = services->object_store_connect_to();
    settings.extra_ca_file = ca_file.string();
    settings.credentials = kCredentials;
  }

  Result<std::string> upload(std::string const& url) { return design_reference_upload(settings, url); }

  testing::TempDir temp;
  std::unique_ptr<dev_services::DevServices> services;
  std::filesystem::path ca_file;
  ObjectStoreSettings settings;
};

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
  std::string const png = png_of_size(kReferenceUploadMaxBytes);
  auto url = upload(data_url("data:image/png;base64", png));
  ASSERT_TRUE(url) << url.error();
  std::regex const shape(R"(https://orvendale-dev-bucket\.tos\.invalid/orvendale/design-references/)"
                         R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.png\?X-Tos-Algorithm=.*)"
                         R"(&X-Tos-Expires=600&X-Tos-SignedHeaders=host&X-Tos-Signature=[0-9a-f]{64})");
  EXPECT_TRUE(std::regex_match(*url, shape)) << *url;

  auto const requests = services->object_store().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, 200);  // the store checked the signed headers and the digest
  EXPECT_EQ(requests[0].header("Host"), dev_services::kDevObjectStoreBucket);
  EXPECT_EQ(requests[0].body, png);
  auto const path = url->substr(std::string("https://").size() + std::string(dev_services::kDevObjectStoreBucket).size());
  auto stored = services->object_store().object(path.substr(0, path.find('?')));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content_type, "image/png");

  // One byte more is refused before anything is sent, however supported its type.
  EXPECT_EQ(upload(data_url("data:image/png;base64", png + "x")).error(), "单张参考图必须小于 8 MB");
  EXPECT_EQ(services->object_store().requests().size(), 1u);
}

TEST_F(ReferenceUpload, TypesAndFreshKeys) {
  std::string const jpeg = "\xFF\xD8\xFF\xE0 jpeg bytes";
  std::string const webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "data";
  auto first = upload(data_url("data:image/jpg;base64", jpeg));
  auto second = upload(data_url("data:image/jpeg;base64", jpeg));
  auto third = upload(data_url("data:image/webp;base64", webp));
  ASSERT_TRUE(first && second && third);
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
  EXPECT_EQ(upload("data:image/gif;base64,R0lGODlh").error(), "不支持的图片格式");
  EXPECT_EQ(upload("data:image/png;base64,").error(), "图片数据大小异常");

  services->object_store().script_status(204);
  EXPECT_TRUE(upload(png));
  services->object_store().script_status(404);
  EXPECT_EQ(upload(png).error(), "参考图上传失败（HTTP 404 Not Found）");
  services->object_store().script_status(599);
  EXPECT_EQ(upload(png).error(), "参考图上传失败（HTTP 599 <unknown status code>）");

  // Missing keys: nothing is sent.
  auto const sent = services->object_store().requests().size();
  settings.credentials = "TOS_ACCESS_KEY_ID=AK\n";
  EXPECT_EQ(upload(png).error(), "未配置对象存储凭证");
  EXPECT_EQ(services->object_store().requests().size(), sent);

  // The peer is verified: without the dev CA the store is not trusted.
  settings.credentials = kCredentials;
  settings.extra_ca_file.reset();
  EXPECT_EQ(upload(png).error(), "无法连接对象存储服务");
  EXPECT_EQ(services->object_store().requests().size(), sent);
}

}  // namespace
}  // namespace orv
