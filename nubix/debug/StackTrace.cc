// Stack traces for failures and fatal signals.
//
// The frames come from backtrace(), warmed up once so that it does not
// allocate inside a signal handler. Each frame is printed with dladdr() and
// the demangler writing into a fixed buffer; lines go out with write(2).
#include "nubix/debug/StackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nubix {

namespace {

void write_all(const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(2, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// A preallocated buffer for the demangler, which may realloc it when a name
// is longer; that only happens for very long names.
char* g_demangle_buf = nullptr;
size_t g_demangle_len = 0;

// Function symbols of the main program, read from its own ELF file once:
// dladdr() only sees exported symbols, and a program's functions usually
// are not. Names point into the mapped file, which stays mapped.
struct Sym {
  uintptr_t addr;
  uintptr_t size;
  const char* name;
};
std::vector<Sym>* g_syms = nullptr;

int find_main_base(struct dl_phdr_info* info, size_t, void* data) {
  // The first object is the main program.
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  return 1;
}

void load_main_symbols() {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    close(fd);
    return;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return;
  const char* base = static_cast<const char*>(map);
  const Elf64_Ehdr* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_shoff == 0 || eh->e_shoff + eh->e_shnum * sizeof(Elf64_Shdr) > size) {
    munmap(map, size);
    return;
  }
  const Elf64_Shdr* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  const Elf64_Shdr* symtab = nullptr;
  for (int pass = 0; pass < 2 && symtab == nullptr; ++pass) {
    for (int i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type == (pass == 0 ? SHT_SYMTAB : SHT_DYNSYM)) symtab = &sh[i];
    }
  }
  if (symtab == nullptr || symtab->sh_link >= eh->e_shnum ||
      symtab->sh_offset + symtab->sh_size > size) {
    munmap(map, size);
    return;
  }
  const Elf64_Shdr* strtab = &sh[symtab->sh_link];
  if (strtab->sh_offset + strtab->sh_size > size) {
    munmap(map, size);
    return;
  }
  uintptr_t load_base = 0;
  dl_iterate_phdr(find_main_base, &load_base);
  const Elf64_Sym* syms = reinterpret_cast<const Elf64_Sym*>(base + symtab->sh_offset);
  size_t n = symtab->sh_size / sizeof(Elf64_Sym);
  auto* out = new std::vector<Sym>();
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (ELF64_ST_TYPE(syms[i].st_info) != STT_FUNC || syms[i].st_value == 0) continue;
    if (syms[i].st_name >= strtab->sh_size) continue;
    out->push_back(Sym{load_base + syms[i].st_value, syms[i].st_size,
                       base + strtab->sh_offset + syms[i].st_name});
  }
  std::sort(out->begin(), out->end(), [](const Sym& a, const Sym& b) { return a.addr < b.addr; });
  g_syms = out;
}

// The main-program function holding pc, or null. No allocation.
const Sym* lookup_main(uintptr_t pc) {
  if (g_syms == nullptr || g_syms->empty()) return nullptr;
  size_t lo = 0, hi = g_syms->size();
  while (lo < hi) {  // first symbol above pc
    size_t mid = (lo + hi) / 2;
    if ((*g_syms)[mid].addr <= pc) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) return nullptr;
  const Sym& s = (*g_syms)[lo - 1];
  if (s.size != 0 && pc >= s.addr + s.size) return nullptr;
  return &s;
}

}  // namespace

void StackTrace::warm_up() {
  void* frames[4];
  backtrace(frames, 4);
  if (g_demangle_buf == nullptr) {
    g_demangle_len = 4096;
    g_demangle_buf = static_cast<char*>(malloc(g_demangle_len));
  }
  if (g_syms == nullptr) load_main_symbols();
}

void StackTrace::print_current_trace(bool in_sig_handler) {
  if (!in_sig_handler && g_syms == nullptr) warm_up();
  void* frames[64];
  int n = backtrace(frames, 64);
  // Skip this function, and in a handler the handler and the signal frame.
  int first = in_sig_handler ? 3 : 1;
  if (first > n) first = n;
  char line[1024];
  int len = snprintf(line, sizeof(line), "stack trace (%d frames):\n", n - first);
  write_all(line, static_cast<size_t>(len));
  for (int i = first; i < n; ++i) {
    Dl_info info;
    memset(&info, 0, sizeof(info));
    const char* name = nullptr;
    const char* module = "?";
    uintptr_t offset = 0;
    // A return address points after the call; look up the call itself.
    uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]) - (i > first || !in_sig_handler ? 1 : 0);
    const Sym* ms = lookup_main(pc);
    if (dladdr(frames[i], &info) != 0) {
      if (info.dli_fname != nullptr) module = info.dli_fname;
      if (info.dli_sname == nullptr && ms != nullptr) {
        info.dli_sname = ms->name;
        info.dli_saddr = reinterpret_cast<void*>(ms->addr);
      }
      if (info.dli_sname != nullptr) {
        name = info.dli_sname;
        offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_saddr);
        if (g_demangle_buf != nullptr) {
          int status = -1;
          size_t sz = g_demangle_len;
          char* d = abi::__cxa_demangle(name, g_demangle_buf, &sz, &status);
          if (status == 0 && d != nullptr) {
            g_demangle_buf = d;
            if (sz > g_demangle_len) g_demangle_len = sz;
            name = d;
          }
        }
      } else if (info.dli_fbase != nullptr) {
        offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase);
      }
    }
    if (name != nullptr) {
      len = snprintf(line, sizeof(line), "  #%-2d %p %s+0x%lx (%s)\n", i - first, frames[i], name,
                     static_cast<unsigned long>(offset), module);
    } else {
      len = snprintf(line, sizeof(line), "  #%-2d %p ?? (%s+0x%lx)\n", i - first, frames[i], module,
                     static_cast<unsigned long>(offset));
    }
    if (len < 0) continue;
    if (static_cast<size_t>(len) >= sizeof(line)) {
      len = sizeof(line) - 1;
      line[len - 1] = '\n';
    }
    write_all(line, static_cast<size_t>(len));
  }
}

}  // namespace nubix
