// The shared library nubixcompat as built: its soname, the libraries its
// dynamic section asks for, its exported symbols, and the version text,
// read from the file itself (ELF) and through the dynamic loader.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "nubix/compat/nubix-version.h"
#include "nubix/compat/xdr_int64_compat.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

// What the dynamic linker sees of a 64-bit ELF shared object.
struct DynamicInfo {
  std::string soname;
  std::vector<std::string> needed;
  std::set<std::string> defined;      // global and weak symbols it defines
  std::set<std::string> undefined;    // non-weak symbols it needs
};

bool read_dynamic(const std::string& path, DynamicInfo* info) {
  std::string f;
  if (!test::read_file(path, &f) || f.size() < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr eh;
  memcpy(&eh, f.data(), sizeof(eh));
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
  if (eh.e_shoff + size_t{eh.e_shnum} * sizeof(Elf64_Shdr) > f.size()) return false;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  memcpy(sh.data(), f.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
  auto str = [&](const Elf64_Shdr& strtab, size_t off) {
    return std::string(f.c_str() + strtab.sh_offset + off);
  };
  for (const Elf64_Shdr& s : sh) {
    if (s.sh_offset + s.sh_size > f.size() || s.sh_link >= sh.size()) continue;
    const Elf64_Shdr& strtab = sh[s.sh_link];
    if (s.sh_type == SHT_DYNAMIC) {
      for (size_t off = 0; off + sizeof(Elf64_Dyn) <= s.sh_size; off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d;
        memcpy(&d, f.data() + s.sh_offset + off, sizeof(d));
        if (d.d_tag == DT_NEEDED) info->needed.push_back(str(strtab, d.d_un.d_val));
        if (d.d_tag == DT_SONAME) info->soname = str(strtab, d.d_un.d_val);
      }
    } else if (s.sh_type == SHT_DYNSYM) {
      for (size_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= s.sh_size;
           off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        memcpy(&sym, f.data() + s.sh_offset + off, sizeof(sym));
        int bind = ELF64_ST_BIND(sym.st_info);
        std::string name = str(strtab, sym.st_name);
        if (sym.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK)) {
          info->defined.insert(name);
        } else if (sym.st_shndx == SHN_UNDEF && bind == STB_GLOBAL) {
          info->undefined.insert(name);
        }
      }
    }
  }
  return true;
}

bool sanitizer_runtime(const std::string& lib) {
  for (const char* prefix : {"libasan.so", "libubsan.so", "libtsan.so"}) {
    if (lib.compare(0, strlen(prefix), prefix) == 0) return true;
  }
  return false;
}

TEST(CompatLibraryTest, NeedsNothingBeyondTheCLibrary) {
  DynamicInfo info;
  ASSERT_TRUE(read_dynamic(NUBIX_COMPAT_LIBRARY, &info)) << NUBIX_COMPAT_LIBRARY;
  EXPECT_EQ("libnubixcompat.so." + std::to_string(NUBIX_VERSION_MAJOR), info.soname);
  for (const std::string& lib : info.needed) {
    if (NUBIX_TEST_SANITIZED && sanitizer_runtime(lib)) continue;  // the sanitizer's own
    EXPECT_EQ("libc.so.6", lib);
  }
  if (!NUBIX_TEST_SANITIZED) {
    // Whatever it needs, the C library has.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, libc);
    for (const std::string& name : info.undefined) EXPECT_NE(nullptr, dlsym(libc, name.c_str())) << name;
    dlclose(libc);
    EXPECT_EQ((std::set<std::string>{"nubix_version", "xdr_u_xint64_t", "xdr_xint64_t"}), info.defined);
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
