#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "support/result.h"

namespace orv {

// A shared library opened with dlopen at the first use of a feature instead of linked, so that the program's
// start does not map and relocate it (and what it brings) for a feature most runs never use. Failures name
// the library, as "本机 <label> 不可用：<soname>：<why>". The handle is never closed: the functions resolved
// from it are kept for the life of the process.
class SharedLibrary {
 public:
  // RTLD_LOCAL: the library's symbols stay out of the global scope, where they could bind libraries loaded
  // later.
  static Result<SharedLibrary> open(std::string soname, std::string_view label) {
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      char const* why = ::dlerror();
      return fail(fmt::format("本机 {} 不可用：{}：{}", label, soname, why != nullptr ? why : "unknown error"));
    }
    return SharedLibrary(handle, std::move(soname), std::string(label));
  }

  // Resolves `symbol` into the function pointer `slot` (of the function's own type).
  template <typename Pointer>
  Status resolve(char const* symbol, Pointer& slot) const {
    static_assert(std::is_pointer_v<Pointer>);
    void* address = ::dlsym(handle_, symbol);
    if (address == nullptr) return fail(fmt::format("本机 {} 不可用：{}：缺少函数 {}", label_, soname_, symbol));
    slot = reinterpret_cast<Pointer>(address);
    return ok();
  }

 private:
  SharedLibrary(void* handle, std::string soname, std::string label)
      : handle_(handle), soname_(std::move(soname)), label_(std::move(label)) {}

  void* handle_;
  std::string soname_;
  std::string label_;
};

}  // namespace orv
