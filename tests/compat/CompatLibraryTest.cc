// The shared library nubixcompat as built: its soname, the libraries its
// dynamic section asks for, its exported symbols, and the version text,
// read from the file itself (ELF) and through the dynamic loader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "nubix/compat/nubix-version.h"
#include "nubix/compat/xdr_int64_compat.h"
#include "tests/compat/ElfDynamic.h"

namespace nubix {
namespace {

using test::DynamicInfo;
using test::read_dynamic;

TEST(CompatLibraryTest, NeedsNothingBeyondTheCLibrary) {
  DynamicInfo info;
  ASSERT_TRUE(read_dynamic(NUBIX_COMPAT_LIBRARY, &info)) << NUBIX_COMPAT_LIBRARY;
  EXPECT_EQ("libnubixcompat.so." + std::to_string(NUBIX_VERSION_MAJOR), info.soname);
  EXPECT_EQ(std::vector<std::string>{}, test::needed_beyond(info, NUBIX_TEST_SANITIZED));
  if (!NUBIX_TEST_SANITIZED) {
    // Whatever it needs, the C library has.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, libc);
    for (const std::string& name : info.undefined) {
      EXPECT_NE(nullptr, dlsym(libc, name.c_str())) << name;
    }
    dlclose(libc);
    EXPECT_EQ((std::set<std::string>{"nubix_version", "xdr_u_xint64_t", "xdr_xint64_t"}),
              info.defined);
  }
}

TEST(CompatLibraryTest, ExportsTheRoutinesAndTheVersionText) {
  void* lib = dlopen(NUBIX_COMPAT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  EXPECT_NE(nullptr, dlsym(lib, "xdr_xint64_t"));
  EXPECT_NE(nullptr, dlsym(lib, "xdr_u_xint64_t"));
  const char* const* version = static_cast<const char* const*>(dlsym(lib, "nubix_version"));
  ASSERT_NE(nullptr, version);
  // The text comes from the project's one version number.
  EXPECT_STREQ("NUBIX Library version " NUBIX_PROJECT_VERSION, *version);
  EXPECT_STREQ(NUBIX_VERSION_TEXT, nubix_version);
  EXPECT_EQ(std::to_string(NUBIX_VERSION_MAJOR) + "." + std::to_string(NUBIX_VERSION_MINOR) + "." +
                std::to_string(NUBIX_VERSION_PATCH),
            NUBIX_VERSION);
  dlclose(lib);
}

}  // namespace
}  // namespace nubix
