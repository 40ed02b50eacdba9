/*
 * Turns addresses of the running process into function names. The first call to Instance maps the
 * executable's file, copies its function symbols into a table and sorts that by start address; the
 * table is not changed afterwards. Name searches it first and asks the dynamic linker only when no
 * entry covers the address. The names are copies, so the mapping can end with the constructor.
 */
#include "src/api/http/pprof/symbolizer.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tools/core/unique_fd.hpp"

namespace file_storage::api::http::pprof {

namespace {

// The address the executable was loaded at (0 unless it is position-independent).
std::uintptr_t ExecutableLoadBias() {
  std::uintptr_t bias = 0;
  // The non-zero return ends the walk after one object; otherwise each library would overwrite the
  // bias with its own.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
        return 1;  // the first object is the executable
      },
      &bias);
  return bias;
}

// A read-only view of a whole file, unmapped when it goes away.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    tools::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // On failure or an empty file data_ stays null, and At then refuses every range.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_size <= 0)
      return;
    void* p =
        ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED)
      return;
    data_ = static_cast<const char*>(p);
    size_ = static_cast<std::size_t>(st.st_size);
  }
  ~MappedFile() {
    if (data_ != nullptr)
      ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The bytes at [offset, offset + n), or nullptr when they lie outside the file.
  const char* At(std::uint64_t offset, std::uint64_t n) const {
    // Compares n with what is left after offset, because offset + n could wrap. With 100 bytes,
    // offset 90 and n 20, 20 > 10 gives nullptr.
    if (data_ == nullptr || offset > size_ || n > size_ - offset)
      return nullptr;
    return data_ + offset;
  }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

std::string Demangle(const char* name) {
  int status = 0;
  // The result is malloc'ed, hence the free below; a name that is not mangled, such as "main",
  // gives null and is returned unchanged.
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (out == nullptr)
    return name;
  std::string text(out);
  std::free(out);
  return text;
}

const Symbolizer& Symbolizer::Instance() {
  static const Symbolizer instance;
  return instance;
}

Symbolizer::Symbolizer() {
  MappedFile exe("/proc/self/exe");
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(exe.At(0, sizeof(Elf64_Ehdr)));
  if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
      eh->e_ident[EI_CLASS] != ELFCLASS64)
    return;
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(
      exe.At(eh->e_shoff, std::uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr)));
  if (sections == nullptr)
    return;
  const std::uintptr_t bias = ExecutableLoadBias();
  for (std::size_t i = 0; i < eh->e_shnum; ++i) {
    const Elf64_Shdr& sh = sections[i];
    // sh_link is the index of the string table holding the symbols' names, so it must lie inside
    // the section array.
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh->e_shnum)
      continue;
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(exe.At(sh.sh_offset, sh.sh_size));
    const char* names = exe.At(strtab.sh_offset, strtab.sh_size);
    if (symbols == nullptr || names == nullptr)
      continue;
    for (std::size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
      const Elf64_Sym& sym = symbols[k];
      // A zero value marks functions that are only imported here and have no address in this file.
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 ||
          sym.st_name >= strtab.sh_size)
        continue;
      // st_value is relative to the load address: 0x1200 with bias 0x555555554000 becomes
      // 0x555555555200.
      functions_.push_back({bias + sym.st_value, sym.st_size, Demangle(names + sym.st_name)});
    }
  }
  std::sort(functions_.begin(), functions_.end(),
            [](const Function& a, const Function& b) { return a.start < b.start; });
}

std::string Symbolizer::Name(std::uintptr_t address) const {
  // Finds the first function starting after the address, so the one before it is the only
  // candidate. With starts 0x100 (size 0x20) and 0x200, 0x110 matches the first, while 0x130 lies
  // in the gap and goes to dladdr.
  auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                             [](std::uintptr_t a, const Function& f) { return a < f.start; });
  if (it != functions_.begin()) {
    const Function& f = *std::prev(it);
    // A symbol of size 0 counts as one byte, so it matches at its exact start.
    if (address < f.start + std::max<std::uintptr_t>(f.size, 1))
      return f.name;
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr)
    return Demangle(info.dli_sname);
  return {};
}

}  // namespace file_storage::api::http::pprof
