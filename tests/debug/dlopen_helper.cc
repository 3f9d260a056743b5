// A program that is not linked against the library: it loads the shared
// library named by its first argument with dlopen, opens the log on the
// file named by its second, and logs through it from the main thread and
// from four threads. Exit status 0 when all went well; 2 with the loader's
// message when the library could not be loaded.
#include <dlfcn.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

// The library's entry points, by their linkage names (log_level_t is an int
// enumeration).
typedef void (*init_fn)(const char*, int, const char*, const char*);
typedef int (*logf_fn)(const char*, int, const char*, ...);
const char kInit[] = "_ZN5nubix3Log4initEPKcNS_11log_level_tES2_S2_";
const char kLogf[] = "_ZN5nubix4logfEPKcNS_11log_level_tES1_z";
const int kInfo = 2;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 3;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  init_fn init = reinterpret_cast<init_fn>(dlsym(lib, kInit));
  logf_fn logf = reinterpret_cast<logf_fn>(dlsym(lib, kLogf));
  if (init == nullptr || logf == nullptr) {
    fprintf(stderr, "dlsym: %s\n", dlerror());
    return 4;
  }
  init(argv[2], kInfo, "", "");
  logf("/loaded/main", kInfo, "hello from main");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([logf, t] {
      for (int i = 0; i < 3; ++i) logf("/loaded/thread", kInfo, "thread %d line %d", t, i);
    });
  }
  for (auto& t : ts) t.join();
  logf("/loaded/main", kInfo, "bye from main");
  return 0;
}
