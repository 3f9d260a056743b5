// Stack traces for failures and fatal signals.
//
// The frames come from backtrace(), warmed up once so that it does not
// allocate inside a signal handler. Names come from symbol tables built at
// warm-up (the program's and this library's own functions, with C++ names
// already demangled: the demangler allocates, so it cannot run later) or,
// for frames in other shared objects, from dladdr().
#include "nubix/debug/StackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nubix/debug/CrashWriter.h"

namespace nubix {

namespace {

struct Sym {
  uintptr_t addr;
  uintptr_t size;
  const char* name;
};

// The function symbols of one loaded object, sorted by address, and the
// address range of its loaded segments. Built once, never freed.
struct ObjectSyms {
  uintptr_t lo = 0;
  uintptr_t hi = 0;
  const char* path = nullptr;
  std::vector<Sym> syms;
  std::string names;  // all names, NUL-separated
};

const int kMaxObjects = 2;  // the program, and the object holding this code
ObjectSyms* g_objects[kMaxObjects];
int g_nobjects = 0;
bool g_warm = false;

struct LoadedObject {
  uintptr_t base = 0;
  uintptr_t lo = UINTPTR_MAX;
  uintptr_t hi = 0;
  std::string path;
};

struct FindArgs {
  uintptr_t want;        // an address inside the wanted object; 0: the first (the program)
  LoadedObject* out;
  bool found;
};

int find_object(struct dl_phdr_info* info, size_t, void* data) {
  FindArgs* a = static_cast<FindArgs*>(data);
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t s = info->dlpi_addr + ph.p_vaddr;
    lo = std::min(lo, s);
    hi = std::max(hi, static_cast<uintptr_t>(s + ph.p_memsz));
  }
  if (a->want != 0 && !(a->want >= lo && a->want < hi)) return 0;
  a->out->base = info->dlpi_addr;
  a->out->lo = lo;
  a->out->hi = hi;
  a->out->path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  a->found = true;
  return 1;
}

// Reads the function symbols of the ELF file at file (loaded at base) into
// out: the full table when the file has one, else the dynamic one.
void read_symbols(const char* file, uintptr_t base, ObjectSyms* out) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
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
  const char* img = static_cast<const char*>(map);
  const Elf64_Ehdr* eh = reinterpret_cast<const Elf64_Ehdr*>(img);
  const Elf64_Shdr* symtab = nullptr;
  const Elf64_Shdr* sh = nullptr;
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
      eh->e_shoff != 0 && eh->e_shoff + eh->e_shnum * sizeof(Elf64_Shdr) <= size) {
    sh = reinterpret_cast<const Elf64_Shdr*>(img + eh->e_shoff);
    for (int pass = 0; pass < 2 && symtab == nullptr; ++pass) {
      for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type == (pass == 0 ? SHT_SYMTAB : SHT_DYNSYM)) symtab = &sh[i];
      }
    }
  }
  if (symtab != nullptr && symtab->sh_link < eh->e_shnum &&
      symtab->sh_offset + symtab->sh_size <= size &&
      sh[symtab->sh_link].sh_offset + sh[symtab->sh_link].sh_size <= size) {
    const Elf64_Shdr& strtab = sh[symtab->sh_link];
    const Elf64_Sym* syms = reinterpret_cast<const Elf64_Sym*>(img + symtab->sh_offset);
    size_t n = symtab->sh_size / sizeof(Elf64_Sym);
    std::vector<size_t> name_at;  // offsets into out->names, by symbol
    char* dbuf = nullptr;
    size_t dlen = 0;
    for (size_t i = 0; i < n; ++i) {
      unsigned type = ELF64_ST_TYPE(syms[i].st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || syms[i].st_value == 0) continue;
      if (syms[i].st_name >= strtab.sh_size) continue;
      const char* name = img + strtab.sh_offset + syms[i].st_name;
      size_t maxlen = strtab.sh_size - syms[i].st_name;
      if (strnlen(name, maxlen) == maxlen) continue;  // not terminated inside the table
      if (name[0] == '_' && name[1] == 'Z') {
        int status = -1;
        char* d = abi::__cxa_demangle(name, dbuf, &dlen, &status);
        if (d != nullptr) dbuf = d;
        if (status == 0) name = d;
      }
      out->syms.push_back(Sym{base + syms[i].st_value, syms[i].st_size, nullptr});
      name_at.push_back(out->names.size());
      out->names.append(name);
      out->names.push_back('\0');
    }
    free(dbuf);
    for (size_t i = 0; i < out->syms.size(); ++i) out->syms[i].name = out->names.data() + name_at[i];
    std::sort(out->syms.begin(), out->syms.end(),
              [](const Sym& a, const Sym& b) { return a.addr < b.addr; });
  }
  munmap(map, size);
}

void load_object(uintptr_t inside) {
  LoadedObject lo;
  FindArgs args{inside, &lo, false};
  dl_iterate_phdr(find_object, &args);
  if (!args.found || lo.hi <= lo.lo) return;
  for (int i = 0; i < g_nobjects; ++i) {
    if (g_objects[i]->lo == lo.lo) return;  // the library is linked into the program
  }
  ObjectSyms* o = new ObjectSyms();
  o->lo = lo.lo;
  o->hi = lo.hi;
  std::string file = lo.path;
  if (inside == 0 || file.empty()) {
    file = "/proc/self/exe";
    char exe[PATH_MAX];
    ssize_t n = readlink(file.c_str(), exe, sizeof(exe) - 1);
    lo.path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "?";
  }
  o->path = strdup(lo.path.c_str());
  read_symbols(file.c_str(), lo.base, o);
  g_objects[g_nobjects++] = o;
}

const ObjectSyms* object_of(uintptr_t pc) {
  for (int i = 0; i < g_nobjects; ++i) {
    if (pc >= g_objects[i]->lo && pc < g_objects[i]->hi) return g_objects[i];
  }
  return nullptr;
}

// The function of o holding pc, or null.
const Sym* lookup(const ObjectSyms* o, uintptr_t pc) {
  const std::vector<Sym>& s = o->syms;
  size_t lo = 0, hi = s.size();
  while (lo < hi) {  // first symbol above pc
    size_t mid = (lo + hi) / 2;
    if (s[mid].addr <= pc) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) return nullptr;
  const Sym& sym = s[lo - 1];
  if (sym.size != 0 && pc >= sym.addr + sym.size) return nullptr;
  return &sym;
}

void print_frame(int index, void* frame, bool exact) {
  // A return address points after the call; name the call itself.
  uintptr_t addr = reinterpret_cast<uintptr_t>(frame);
  uintptr_t pc = addr - (exact ? 0 : 1);
  const char* name = nullptr;
  const char* module = "?";
  uintptr_t offset = 0;
  if (const ObjectSyms* o = object_of(pc)) {
    module = o->path;
    if (const Sym* s = lookup(o, pc)) {
      name = s->name;
      offset = addr - s->addr;
    } else {
      offset = addr - o->lo;
    }
  } else {
    Dl_info info;
    memset(&info, 0, sizeof(info));
    if (dladdr(reinterpret_cast<void*>(pc), &info) != 0) {
      if (info.dli_fname != nullptr) module = info.dli_fname;
      if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        name = info.dli_sname;
        offset = addr - reinterpret_cast<uintptr_t>(info.dli_saddr);
      } else if (info.dli_fbase != nullptr) {
        offset = addr - reinterpret_cast<uintptr_t>(info.dli_fbase);
      }
    }
  }
  CrashWriter w;
  w.str("  #").dec(index, 2).str(" ").ptr(frame).str(" ");
  if (name != nullptr) {
    w.str(name).str("+").hex(offset).str(" (").str(module).str(")\n");
  } else {
    w.str("?? (").str(module).str("+").hex(offset).str(")\n");
  }
}

void print_frames(void** frames, int n, int first, bool first_exact) {
  CrashWriter head;
  head.str("stack trace (").dec(n - first).str(" frames):\n");
  head.flush();
  for (int i = first; i < n; ++i) print_frame(i - first, frames[i], first_exact && i == first);
}

}  // namespace

void StackTrace::warm_up() {
  if (g_warm) return;
  g_warm = true;
  void* frames[4];
  backtrace(frames, 4);
  load_object(0);
  load_object(reinterpret_cast<uintptr_t>(&StackTrace::warm_up));
}

void StackTrace::print_current_trace(bool in_sig_handler) {
  void* frames[64];
  int n = backtrace(frames, 64);
  // Skip this function, and in a handler the handler and the signal frame.
  int first = in_sig_handler ? 3 : 1;
  print_frames(frames, n, std::min(first, n), in_sig_handler);
}

void StackTrace::print_signal_trace(const void* fault_pc) {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The unwinder steps through the signal frame to the exact instruction
  // that was interrupted.
  for (int i = 1; i < n; ++i) {
    if (frames[i] == fault_pc) {
      print_frames(frames, n, i, true);
      return;
    }
  }
  print_frames(frames, n, std::min(3, n), true);
}

}  // namespace nubix
