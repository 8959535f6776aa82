// Call stacks symbolised from the executable's own DWARF through libdw.
//
// Only the executable's debug information is read, and only the compilation units that the
// frames fall in, so a first stack costs a few milliseconds and little memory; shared
// libraries (the C library's thread start, libmongoc) are never read, and their frames are left
// out as having no known location. Names come from the DWARF scopes (namespace, class, the
// function), the same way for real and inlined frames, without parameter lists. A frame once
// symbolised is kept by its address, so later stacks only unwind; libdw is open only while a
// stack with new addresses is symbolised, and the pages of the file it read are given back.
#include "log/stack.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <execinfo.h>
#include <fcntl.h>
#include <libelf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"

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

// The address range of one function's code (a function split into hot and cold parts has
// two).
struct FunctionRange {
  Dwarf_Addr Low, High;
  Dwarf_Off Die;
};

struct Symboliser {
  dyb::UniqueFd File;      // the executable
  Dwarf* Debug = nullptr;  // open only while a stack needs it
  char* Image = nullptr;   // the executable's file, mapped by libelf
  size_t ImageSize = 0;
  uintptr_t Bias = 0;
  std::vector<Segment> Segments;                              // the executable's, in memory
  std::unordered_map<uintptr_t, std::vector<Frame>> ByPc;     // return address -> its frames
  std::unordered_map<Dwarf_Off, std::string> QualifiedNames;  // function DIE -> its name
  // By unit: its functions in address order. By unit or namespace: its children's offsets.
  std::unordered_map<Dwarf_Off, std::vector<FunctionRange>> Functions;
  std::unordered_map<Dwarf_Off, std::vector<Dwarf_Off>> Children;
};

// The debug information is read from a private, read-only mapping of the file, so its pages
// are never changed in memory and can be dropped once read; touching them again reads them
// back from the file. Without this, every page a stack has read stays resident for the life of
// the process: about 3 MiB after the first stack, most of it walked once to index a unit.
void releaseImage(const Symboliser& s) {
  if (s.Image != nullptr) ::madvise(s.Image, s.ImageSize, MADV_DONTNEED);
}

// libdw is opened for the stacks that hold addresses not seen before, and closed after them:
// what it keeps while open, a unit's whole line table above all (about 600 KiB for a unit
// that inlines much of the standard library), is not needed once the frames are kept here.
// The keys kept here are offsets in the file, so they hold from one opening to the next.
bool openDebug(Symboliser& s) {
  if (s.Debug == nullptr && s.File.Valid()) {
    s.Debug = dwarf_begin(s.File.Get(), DWARF_C_READ);
    if (s.Debug == nullptr) {
      s.File.Reset();  // no debug information: no stack will have frames
    } else {
      s.Image = elf_rawfile(dwarf_getelf(s.Debug), &s.ImageSize);
    }
  }
  return s.Debug != nullptr;
}

void closeDebug(Symboliser& s) {
  if (s.Debug == nullptr) return;
  dwarf_end(s.Debug);
  s.Debug = nullptr;
  s.Image = nullptr;
}

// The logger's own functions, whose frames start every stack and are never printed: the
// members of Logger (its entry points, inlined into the callers) and everything in the
// namespace logdetail (what they call, down to this file). A function elsewhere is printed,
// whichever file or folder it is in.
bool loggersOwn(std::string_view name) {
  return name.starts_with("Logger::") || name.starts_with("logdetail::");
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

// The DIEs from die's compilation unit down to die itself. A DIE's children follow it and come
// before its next sibling, so at each level the child that holds die is the last one that
// starts at or before it: one path is walked instead of the whole tree before die, as
// dwarf_getscopes_die does, and on the levels whose children are known it is found by search.
std::vector<Dwarf_Die> pathTo(Symboliser& s, Dwarf_Die die) {
  std::vector<Dwarf_Die> path;
  Dwarf_Die cur;
  if (dwarf_diecu(&die, &cur, nullptr, nullptr) == nullptr) return path;
  Dwarf_Off target = dwarf_dieoffset(&die);
  path.push_back(cur);
  while (dwarf_dieoffset(&cur) != target) {
    Dwarf_Die child, next;
    if (auto known = s.Children.find(dwarf_dieoffset(&cur)); known != s.Children.end()) {
      const std::vector<Dwarf_Off>& offsets = known->second;
      auto after = std::upper_bound(offsets.begin(), offsets.end(), target);
      if (after == offsets.begin() || dwarf_offdie(s.Debug, *std::prev(after), &child) == nullptr)
        return {};
    } else {
      if (dwarf_child(&cur, &child) != 0 || dwarf_dieoffset(&child) > target) return {};
      while (dwarf_siblingof(&child, &next) == 0 && dwarf_dieoffset(&next) <= target) child = next;
    }
    path.push_back(child);
    cur = child;
  }
  return path;
}

// The functions with code in a unit: those at its top and inside namespaces. The children of
// each of those levels are kept too, for pathTo.
void collectFunctions(Symboliser& s, Dwarf_Die* parent, std::vector<FunctionRange>& out) {
  Dwarf_Die child;
  if (dwarf_child(parent, &child) != 0) return;
  std::vector<Dwarf_Off>& children = s.Children[dwarf_dieoffset(parent)];
  do {
    children.push_back(dwarf_dieoffset(&child));
    int tag = dwarf_tag(&child);
    if (tag == DW_TAG_namespace) {
      collectFunctions(s, &child, out);
    } else if (tag == DW_TAG_subprogram) {
      Dwarf_Addr base, low, high;
      ptrdiff_t at = 0;
      while ((at = dwarf_ranges(&child, at, &base, &low, &high)) > 0) {
        out.push_back({low, high, dwarf_dieoffset(&child)});
      }
    }
  } while (dwarf_siblingof(&child, &child) == 0);
}

// The function holding addr, then the inlined calls and blocks inside it that hold addr,
// outermost first.
std::vector<Dwarf_Die> scopesAt(Symboliser& s, Dwarf_Die* unit, Dwarf_Addr addr) {
  std::vector<Dwarf_Die> path;
  auto [it, added] = s.Functions.try_emplace(dwarf_dieoffset(unit));
  std::vector<FunctionRange>& functions = it->second;
  if (added) {
    collectFunctions(s, unit, functions);
    std::sort(functions.begin(), functions.end(),
              [](const FunctionRange& a, const FunctionRange& b) { return a.Low < b.Low; });
    releaseImage(s);  // the walk touched most of the unit
  }
  auto next = std::upper_bound(functions.begin(), functions.end(), addr,
                               [](Dwarf_Addr a, const FunctionRange& f) { return a < f.Low; });
  if (next == functions.begin() || addr >= std::prev(next)->High) return path;
  Dwarf_Die die;
  if (dwarf_offdie(s.Debug, std::prev(next)->Die, &die) == nullptr) return path;
  path.push_back(die);
  for (;;) {
    Dwarf_Die child;
    bool deeper = false;
    if (dwarf_child(&path.back(), &child) == 0) {
      do {
        int tag = dwarf_tag(&child);
        if ((tag == DW_TAG_inlined_subroutine || tag == DW_TAG_lexical_block) &&
            dwarf_haspc(&child, addr) == 1) {
          path.push_back(child);
          deeper = true;
          break;
        }
      } while (dwarf_siblingof(&child, &child) == 0);
    }
    if (!deeper) return path;
  }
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
    std::vector<Dwarf_Die> path = pathTo(s, decl);
    int n = static_cast<int>(path.size());
    for (int i = n - 2; i >= 0; --i) {
      Dwarf_Die* scope = &path[i];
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
          i = 0;  // that name holds its own scopes
          break;
        default:  // lexical blocks, the compilation unit
          continue;
      }
      if (part.empty()) break;
      name.insert(0, part.append("::"));
    }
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
  if (!inExecutable(s, pc) || !openDebug(s)) return out;
  Dwarf_Addr addr = pc - s.Bias;
  Dwarf_Die unit;
  if (dwarf_addrdie(s.Debug, addr, &unit) == nullptr) return out;
  std::vector<Dwarf_Die> path = scopesAt(s, &unit, addr);
  // The frames at an address inside the logger are all its own, and are neither placed nor
  // named further: the lines of the unit that formats the entries, among the largest, are
  // never read.
  if (!path.empty() && loggersOwn(qualifiedName(s, path.front()))) {
    out.push_back({"", true, false});
    return out;
  }

  Dwarf_Line* line = dwarf_getsrc_die(&unit, addr);
  std::string file = line ? absolutePath(&unit, dwarf_linesrc(line, nullptr, nullptr)) : "";
  int lineNo = 0;
  if (line) dwarf_lineno(line, &lineNo);
  Dwarf_Files* files = nullptr;
  size_t fileCount = 0;
  dwarf_getsrcfiles(&unit, &files, &fileCount);

  for (auto scope = path.rbegin(); scope != path.rend(); ++scope) {
    int tag = dwarf_tag(&*scope);
    if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
    if (std::string name = qualifiedName(s, *scope); loggersOwn(name)) {
      out.push_back({"", true, false});
    } else if (!name.empty() && !file.empty() && lineNo > 0) {
      bool library = name.starts_with("std::");
      name.append("\n\t").append(file).append(":").append(std::to_string(lineNo));
      out.push_back({std::move(name), false, library});
    }
    if (tag == DW_TAG_subprogram) break;
    // The next frame out is where this call was inlined.
    Dwarf_Attribute attr;
    Dwarf_Word callFile = 0, callLine = 0;
    if (files && dwarf_formudata(dwarf_attr(&*scope, DW_AT_call_file, &attr), &callFile) == 0 &&
        dwarf_formudata(dwarf_attr(&*scope, DW_AT_call_line, &attr), &callLine) == 0) {
      file = absolutePath(&unit, dwarf_filesrc(files, callFile, nullptr, nullptr));
      lineNo = static_cast<int>(callLine);
    } else {
      file.clear();
    }
  }
  return out;
}

Symboliser* openSymboliser() {
  auto* s = new Symboliser;  // kept for the life of the process
  dl_iterate_phdr(onObject, s);
  s->File.Reset(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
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
  bool symbolised = false;
  for (int i = 0; i < depth; ++i) {
    // A return address is just past its call; the call itself is one byte before.
    uintptr_t pc = reinterpret_cast<uintptr_t>(returns[i]) - 1;
    auto it = s->ByPc.find(pc);
    if (it == s->ByPc.end()) {
      it = s->ByPc.emplace(pc, framesAt(*s, pc)).first;
      symbolised = true;
    }
    for (const Frame& f : it->second) frames.push_back(&f);
  }
  if (symbolised) closeDebug(*s);
  size_t first = 0, last = frames.size();
  while (first < last && frames[first]->Logger) ++first;
  while (last > first && frames[last - 1]->Machinery) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    if (frames[i]->Logger) continue;
    out.push_back('\n');
    out += frames[i]->Text;
  }
  return out;
}

}  // namespace logdetail
