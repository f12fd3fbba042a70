// The URL parser and serialiser: a parsed URL's serialisation parses again to itself, also when the input
// is resolved against a base, and its components are consistent with the whole.
#include "fuzz_support.h"
#include "support/url.h"

namespace {

void check_stable(orv::Url const& url) {
  auto const again = orv::Url::parse(url.href());
  ORV_FUZZ_CHECK(again.has_value());
  ORV_FUZZ_CHECK(again->href() == url.href());
  ORV_FUZZ_CHECK(again->scheme() == url.scheme() && again->host() == url.host() && again->port() == url.port());
  ORV_FUZZ_CHECK(again->path() == url.path() && again->query() == url.query() && again->fragment() == url.fragment());
  ORV_FUZZ_CHECK(url.href().starts_with(url.scheme() + ":"));
  (void)url.origin();
  (void)url.port_or_default();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  // Links the program checks are at most 4096 bytes; longer inputs only slow the search down.
  if (size > 8192) return 0;
  std::string_view const input = fuzz::as_text(data, size);
  if (auto url = Url::parse(input)) check_stable(*url);

  static Url const base = *Url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f");
  if (auto resolved = Url::parse(input, base)) check_stable(*resolved);
  static Url const file_base = *Url::parse("file:///home/user/doc.txt");
  if (auto resolved = Url::parse(input, file_base)) check_stable(*resolved);
  return 0;
}
