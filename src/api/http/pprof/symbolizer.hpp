// Names the function an address of this process lies in, for symbol lookups and stack dumps:
// the executable's own symbol table (functions with internal linkage included) and the dynamic
// symbols of the shared libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace file_storage::api::http::pprof {

class Symbolizer {
 public:
  // Reads the executable's symbol table once; later calls share it.
  static const Symbolizer& Instance();

  // The demangled name of the function at `address`, or "" when none is known.
  std::string Name(std::uintptr_t address) const;
  // Function symbols known from the executable's own table.
  std::size_t Count() const { return functions_.size(); }

 private:
  Symbolizer();

  struct Function {
    std::uintptr_t start;
    std::uintptr_t size;
    std::string name;
  };
  std::vector<Function> functions_;  // sorted by start
};

// A symbol's name made readable ("_ZN3foo3barEv" -> "foo::bar()"); other names as they are.
std::string Demangle(const char* name);

}  // namespace file_storage::api::http::pprof
