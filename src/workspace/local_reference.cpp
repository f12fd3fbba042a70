#include "workspace/extracted_reference.h"

namespace orv {

// Until the local extractor is built, every local reference is refused.
Result<ExtractedReference> extract_local_reference_text(std::string const&, std::string const&) {
  return std::unexpected(std::string("本地参考资料读取尚不可用"));
}

}  // namespace orv
