// Call stacks symbolised from the executable's own DWARF through libdw.
//
// Only the executable's debug information is read, and only the compilation units that the
// frames fall in, so a first stack costs a few milliseconds and little memory; shared
// libraries (the C library's thread start, libmongoc) are never read, and their frames are left
// out as having no known location. Names come from the DWARF scopes (namespace, class, the
// function), the same way for real and inlined frames, without parameter lists. A frame once
// symbolised is kept by its address, so later stacks only unwind.
#include "log/stack.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace logdetail {
namespace {

struct Frame {
  std::string Text;  // "name\n\tpath:line"
  bool Logger;       // inside the logger itself
  bool Machinery;    // part of the standard library's thread start
};

struct Segment {
  uintptr_t Begin, End;
};

struct Symboliser {
  Dwarf* Debug = nullptr;
  uintptr_t Bias = 0;
  std::vector<Segment> Segments;                              // the executable's, in memory
  std::unordered_map<uintptr_t, std::vector<Frame>> ByPc;     // return address -> its frames
  std::unordered_map<Dwarf_Off, std::string> QualifiedNames;  // function DIE -> its name
};

// The folder of the logger's own sources, whose frames start every stack.
std::string_view loggerDir() {
  std::string_view f = __FILE__;
  return f.substr(0, f.rfind('/') + 1);
}

int onObject(dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<Symboliser*>(data);
  s->Bias = info->dlpi_addr;  // the first object is the executable
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    s->Segments.push_back({begin, begin + ph.p_memsz});
  }
  return 1;
}

bool inExecutable(const Symboliser& s, uintptr_t pc) {
  for (const Segment& seg : s.Segments) {
    if (pc >= seg.Begin && pc < seg.End) return true;
  }
  return false;
}

Dwarf_Die declarationOf(Dwarf_Die die) {
  Dwarf_Attribute attr;
  Dwarf_Die next;
  for (int hops = 0; hops < 8; ++hops) {
    if ((dwarf_attr(&die, DW_AT_abstract_origin, &attr) ||
         dwarf_attr(&die, DW_AT_specification, &attr)) &&
        dwarf_formref_die(&attr, &next)) {
      die = next;
    } else {
      break;
    }
  }
  return die;
}

// "ns::(anonymous namespace)::Class::function", as the scopes of its declaration give it. A
// lambda's class has no name in DWARF and is shown as "<lambda>" inside its enclosing function.
std::string qualifiedName(Symboliser& s, Dwarf_Die die) {
  Dwarf_Die decl = declarationOf(die);
  Dwarf_Off key = dwarf_dieoffset(&decl);
  if (auto it = s.QualifiedNames.find(key); it != s.QualifiedNames.end()) return it->second;
  const char* own = dwarf_diename(&decl);
  std::string name = own ? own : "";
  if (!name.empty()) {
    Dwarf_Die* scopes = nullptr;
    int n = dwarf_getscopes_die(&decl, &scopes);
    for (int i = 1; i < n; ++i) {
      Dwarf_Die* scope = &scopes[i];
      const char* scopeName = dwarf_diename(scope);
      std::string part;
      switch (dwarf_tag(scope)) {
        case DW_TAG_namespace:
          part = scopeName ? scopeName : "(anonymous namespace)";
          break;
        case DW_TAG_class_type:
        case DW_TAG_structure_type:
        case DW_TAG_union_type:
          part = scopeName ? scopeName : "<lambda>";
          break;
        case DW_TAG_subprogram:
        case DW_TAG_inlined_subroutine:
          part = qualifiedName(s, *scope);
          i = n;  // that name holds its own scopes
          break;
        default:  // lexical blocks, the compilation unit
          continue;
      }
      if (part.empty()) break;
      name = part + "::" + name;
    }
    std::free(scopes);
  }
  s.QualifiedNames.emplace(key, name);
  return name;
}

// An absolute path, made from the compilation folder when DWARF gives a relative one; empty
// when none can be made.
std::string absolutePath(Dwarf_Die* unit, const char* file) {
  if (file == nullptr || *file == '\0') return "";
  if (*file == '/') return file;
  Dwarf_Attribute attr;
  const char* dir = dwarf_formstring(dwarf_attr(unit, DW_AT_comp_dir, &attr));
  if (dir == nullptr || *dir != '/') return "";
  std::string path = dir;
  if (path.back() != '/') path.push_back('/');
  std::string_view rel = file;
  while (rel.starts_with("./")) rel.remove_prefix(2);
  return path.append(rel);
}

// The frames at one address, innermost first: the inlined calls, then the real function.
std::vector<Frame> framesAt(Symboliser& s, uintptr_t pc) {
  std::vector<Frame> out;
  if (s.Debug == nullptr || !inExecutable(s, pc)) return out;
  Dwarf_Addr addr = pc - s.Bias;
  Dwarf_Die unit;
  if (dwarf_addrdie(s.Debug, addr, &unit) == nullptr) return out;
  Dwarf_Die* innermost = nullptr;
  int found = dwarf_getscopes(&unit, addr, &innermost);
  if (found <= 0) return out;
  // dwarf_getscopes continues an inlined call with the scopes where it was written; the scopes
  // it sits in, its callers, come from its own position in the tree.
  Dwarf_Die* scopes = nullptr;
  int n = dwarf_getscopes_die(&innermost[0], &scopes);
  std::free(innermost);

  Dwarf_Line* line = dwarf_getsrc_die(&unit, addr);
  std::string file = line ? absolutePath(&unit, dwarf_linesrc(line, nullptr, nullptr)) : "";
  int lineNo = 0;
  if (line) dwarf_lineno(line, &lineNo);
  Dwarf_Files* files = nullptr;
  size_t fileCount = 0;
  dwarf_getsrcfiles(&unit, &files, &fileCount);

  std::string_view own = loggerDir();
  for (int i = 0; i < n; ++i) {
    int tag = dwarf_tag(&scopes[i]);
    if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
    std::string name = qualifiedName(s, scopes[i]);
    if (!name.empty() && !file.empty() && lineNo > 0) {
      out.push_back({name + "\n\t" + file + ":" + std::to_string(lineNo),
                     std::string_view(file).starts_with(own), name.starts_with("std::")});
    }
    if (tag == DW_TAG_subprogram) break;
    // The next frame out is where this call was inlined.
    Dwarf_Attribute attr;
    Dwarf_Word callFile = 0, callLine = 0;
    if (files && dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_file, &attr), &callFile) == 0 &&
        dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_line, &attr), &callLine) == 0) {
      file = absolutePath(&unit, dwarf_filesrc(files, callFile, nullptr, nullptr));
      lineNo = static_cast<int>(callLine);
    } else {
      file.clear();
    }
  }
  std::free(scopes);
  return out;
}

Symboliser* openSymboliser() {
  auto* s = new Symboliser;  // kept for the life of the process
  dl_iterate_phdr(onObject, s);
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    s->Debug = dwarf_begin(fd, DWARF_C_READ);
    if (s->Debug == nullptr) ::close(fd);
  }
  return s;
}

}  // namespace

std::string CallStack() {
  void* returns[128];
  int depth = ::backtrace(returns, 128);

  std::vector<const Frame*> frames;
  // One symboliser for every thread: libdw reads the debug information lazily and is not safe
  // for use by several threads at once.
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  static Symboliser* s = openSymboliser();
  for (int i = 0; i < depth; ++i) {
    // A return address is just past its call; the call itself is one byte before.
    uintptr_t pc = reinterpret_cast<uintptr_t>(returns[i]) - 1;
    auto it = s->ByPc.find(pc);
    if (it == s->ByPc.end()) it = s->ByPc.emplace(pc, framesAt(*s, pc)).first;
    for (const Frame& f : it->second) frames.push_back(&f);
  }
  size_t first = 0, last = frames.size();
  while (first < last && frames[first]->Logger) ++first;
  while (last > first && frames[last - 1]->Machinery) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    out.push_back('\n');
    out += frames[i]->Text;
  }
  return out;
}

}  // namespace logdetail
