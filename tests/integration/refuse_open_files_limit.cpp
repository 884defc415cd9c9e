// Preloaded into the binary by a process test: the kernel refuses a change of
// the open-files limit, as a seccomp filter or a security module may. Every
// other limit goes through to the C library.
#include <dlfcn.h>
#include <sys/resource.h>

#include <cerrno>

extern "C" int setrlimit(__rlimit_resource_t resource, const struct rlimit* limit) noexcept {
  if (resource == RLIMIT_NOFILE) {
    errno = EPERM;
    return -1;
  }
  using Real = int (*)(__rlimit_resource_t, const struct rlimit*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "setrlimit"));
  return real(resource, limit);
}
