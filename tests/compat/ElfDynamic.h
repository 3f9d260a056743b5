// What the dynamic linker sees of a 64-bit ELF file (a shared library or a
// program), read from the file itself: its soname, the libraries it needs
// and its dynamic symbols. For the tests of the compatibility library and
// the tools, which must need nothing beyond the C library.
#ifndef NUBIX_TESTS_COMPAT_ELFDYNAMIC_H
#define NUBIX_TESTS_COMPAT_ELFDYNAMIC_H

#include <elf.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {

// What the dynamic linker sees of a 64-bit ELF file.
struct DynamicInfo {
  std::string soname;
  std::vector<std::string> needed;
  std::set<std::string> defined;      // global and weak symbols it defines
  std::set<std::string> undefined;    // non-weak symbols it needs
};

inline bool read_dynamic(const std::string& path, DynamicInfo* info) {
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

// The runtime libraries a sanitizer build adds.
inline bool sanitizer_runtime(const std::string& lib) {
  for (const char* prefix : {"libasan.so", "libubsan.so", "libtsan.so"}) {
    if (lib.compare(0, strlen(prefix), prefix) == 0) return true;
  }
  return false;
}

// The libraries info needs beyond the C library and those in `allowed`
// (and, when sanitized, the sanitizer's runtime libraries).
inline std::vector<std::string> needed_beyond(const DynamicInfo& info, bool sanitized,
                                              const std::set<std::string>& allowed = {}) {
  std::vector<std::string> extra;
  for (const std::string& lib : info.needed) {
    if (lib == "libc.so.6" || allowed.count(lib) != 0) continue;
    if (sanitized && sanitizer_runtime(lib)) continue;
    extra.push_back(lib);
  }
  return extra;
}

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_COMPAT_ELFDYNAMIC_H
