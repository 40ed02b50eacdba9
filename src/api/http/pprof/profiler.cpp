/*
 * Answers the profiling pages, each handler building its whole reply in memory before sending it
 * with one call. The heap, thread and symbol helpers supply the data; the handlers turn it into a
 * status, a content type and a body. Both heap profiles go through one sender that maps a helper's
 * error to a status. Symbol lookup is the handler that parses client input, so it bounds the body
 * and skips words it cannot read.
 */
#include "src/api/http/pprof/profiler.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "src/api/http/pprof/heap.hpp"
#include "src/api/http/pprof/symbolizer.hpp"
#include "src/api/http/pprof/threads.hpp"

namespace file_storage::api::http::pprof {

namespace {

// Symbol lookups are short lists of addresses; a longer body is not a profile client's.
constexpr std::size_t kMaxSymbolRequestBytes = 1 << 20;

// The links are relative, so they reach the sibling routes only when the page's own path ends in a
// slash.
constexpr std::string_view kIndexPage = R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>/debug/pprof/</title></head>
<body>
<h1>/debug/pprof/</h1>
<p>Profiles of this process, for <code>google-pprof</code> or a browser. See also the
<a href="/debug/dashboard/">live dashboard</a>.</p>
<table>
<tr><td><a href="profile?seconds=30">profile</a></td><td>CPU profile; <code>?seconds=N</code> (default 30); one at a time</td></tr>
<tr><td><a href="heap">heap</a></td><td>sample of the live heap objects (tcmalloc)</td></tr>
<tr><td><a href="allocs">allocs</a></td><td>stacks of the allocations that made the heap grow (tcmalloc)</td></tr>
<tr><td><a href="threads">threads</a></td><td>every thread: id, name, state, CPU time</td></tr>
<tr><td><a href="goroutine">goroutine</a></td><td>the stack of every thread, by name</td></tr>
<tr><td><a href="cmdline">cmdline</a></td><td>the command line</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>symbol lookup (POST addresses joined by +)</td></tr>
<tr><td>trace, block, mutex, threadcreate</td><td>not available in this runtime (each says why)</td></tr>
</table>
</body>
</html>
)";

// Reads until the stream ends instead of asking for a size first, because /proc files report a
// size of 0. A file that cannot be opened gives an empty string.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void SendProfile(tools::http::Exchange& ex, const tools::Result<std::string>& profile,
                 std::string_view name) {
  // A missing profile is answered as 501 with the helper's reason as plain text, before any
  // download header is set.
  if (!profile)
    return ex.String(501, profile.error().Text() + "\n");
  ex.writer().Header().Set("Content-Disposition",
                           "attachment; filename=\"" + std::string(name) + "\"");
  ex.Data(200, "application/octet-stream", *profile);
}

}  // namespace

void Profiler::Index(tools::http::Exchange& ex) const {
  ex.Data(200, "text/html; charset=utf-8", kIndexPage);
}

void Profiler::Cmdline(tools::http::Exchange& ex) const {
  std::string cmdline = ReadFile("/proc/self/cmdline");
  // The kernel ends each argument with a NUL. The last one is dropped; those between arguments
  // stay in the answer.
  if (!cmdline.empty() && cmdline.back() == '\0')
    cmdline.pop_back();
  ex.String(200, cmdline);
}

void Profiler::Symbol(tools::http::Exchange& ex) const {
  const Symbolizer& symbols = Symbolizer::Instance();
  // The figure is a yes or no: a table of 5000 symbols reads as 1, an empty one as 0.
  std::string out = "num_symbols: " + std::to_string(symbols.Count() > 0 ? 1 : 0) + "\n";
  // The raw query is used because form unescaping would turn the separating plus signs into
  // spaces.
  std::string request(ex.request().RawQuery());
  if (ex.request().Method() == "POST") {
    request.clear();
    char buf[16 * 1024];
    // Reading goes on at exactly the limit, so one more read can tell a body of 1 MiB from a
    // longer one. The string overshoots by at most one buffer.
    while (request.size() <= kMaxSymbolRequestBytes) {
      auto n = ex.request().Body().Read(buf, sizeof buf);
      if (!n || *n == 0)
        break;
      request.append(buf, *n);
    }
    if (request.size() > kMaxSymbolRequestBytes)
      return ex.String(413, "symbol request too large\n");
  }
  std::string_view rest = request;
  // Takes one word per turn: "0x4F0+12" gives "0x4F0", then "12", after which rest is empty and
  // the loop ends.
  while (!rest.empty()) {
    auto plus = rest.find('+');
    std::string_view word = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    // from_chars does not accept a base prefix, so it is cut off first.
    if (word.starts_with("0x") || word.starts_with("0X"))
      word.remove_prefix(2);
    std::uintptr_t address = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), address, 16);
    // An empty word, trailing characters or an overflowing address skips that word alone; the
    // others are still answered.
    if (ec != std::errc() || end != word.data() + word.size())
      continue;
    std::string name = symbols.Name(address);
    if (name.empty())
      continue;
    char hex[32];
    auto [hex_end, hex_ec] = std::to_chars(hex, hex + sizeof hex, address, 16);
    // The address is printed from its value, not echoed: "0X00AB" comes back as "0xab".
    out += "0x" + std::string(hex, hex_end) + " " + name + "\n";
  }
  ex.String(200, out);
}

void Profiler::Heap(tools::http::Exchange& ex) const {
  SendProfile(ex, HeapSample(), "heap");
}

void Profiler::Allocs(tools::http::Exchange& ex) const {
  SendProfile(ex, HeapGrowthStacks(), "allocs");
}

void Profiler::Threads(tools::http::Exchange& ex) const {
  ex.String(200, FormatThreads(ListThreads()));
}

void Profiler::Goroutine(tools::http::Exchange& ex) const {
  ex.String(200, DumpThreadStacks());
}

void Profiler::NotAvailable(tools::http::Exchange& ex, const Unavailable& what) {
  ex.String(501, std::string(what.reason) + "\n");
}

}  // namespace file_storage::api::http::pprof
