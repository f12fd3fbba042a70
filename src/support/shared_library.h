#pragma once

#include <dlfcn.h>

#include <string>
#include <utility>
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

// Inside the struct a LazyLibrary loads: a pointer for every function of the X-macro list `LIST` (each of
// the function's own type, null until resolved), and resolve_all, which resolves them in the list's order.
#define ORV_LIBRARY_FUNCTIONS(LIST)                                \
  LIST(ORV_LIBRARY_FUNCTION_POINTER)                               \
  ::orv::Status resolve_all(::orv::SharedLibrary const& library) { \
    LIST(ORV_LIBRARY_FUNCTION_RESOLVE)                             \
    return ::orv::ok();                                            \
  }
#define ORV_LIBRARY_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
#define ORV_LIBRARY_FUNCTION_RESOLVE(name) ORV_TRY(library.resolve(#name, this->name));

// A library opened at the first call of table() or status() from any thread (a function-local static, so
// the first load is thread-safe and happens once); a failure is kept and answered from then on. `Library`
// names it (`static constexpr char const* soname`, `label`) and lists its functions with
// ORV_LIBRARY_FUNCTIONS.
template <typename Library>
class LazyLibrary {
 public:
  // Opens `soname` and resolves every function; tests use it with other names.
  static Result<Library> load(std::string soname) {
    auto const opened = ORV_TRY(SharedLibrary::open(std::move(soname), Library::label));
    Library functions;
    ORV_TRY(functions.resolve_all(opened));
    return functions;
  }

  static Status load_for_testing(std::string soname) {
    ORV_TRY(load(std::move(soname)));
    return ok();
  }

  // The program's copy: null when it cannot be loaded.
  static Library const* table() {
    auto const& library = loaded();
    return library ? &*library : nullptr;
  }

  static Status status() {
    ORV_TRY(loaded());
    return ok();
  }

 private:
  static Result<Library> const& loaded() {
    static Result<Library> const library = load(Library::soname);
    return library;
  }
};

}  // namespace orv
