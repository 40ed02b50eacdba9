/*
 * Wraps the rest of the chain in a try block and sorts what escapes: broken connections are
 * recorded, other failures reported and then answered.
 */
#include "tools/http/middleware/recovery.hpp"

#include <cerrno>
#include <exception>
#include <system_error>
#include <typeinfo>

#include "tools/core/format.hpp"

namespace tools::http::middleware {

namespace {

bool IsBrokenConnection(const std::system_error& e) {
  int code = e.code().value();
  return code == EPIPE || code == ECONNRESET;
}

}  // namespace

HandlerFunc CustomRecoveryWithWriter(ReportSink report, RecoveryFunc recover) {
  return [report = std::move(report), recover = std::move(recover)](Exchange& ex) {
    std::string failure;
    std::string kind;
    try {
      ex.Next();
      return;
    } catch (const std::system_error& e) {
      // This clause must precede the std::exception one, which would also match a
      // std::system_error.
      if (IsBrokenConnection(e)) {
        ex.AddError(tools::Error(e.what()));
        ex.Abort();
        return;
      }
      failure = e.what();
      kind = typeid(e).name();
    } catch (const std::exception& e) {
      failure = e.what();
      kind = typeid(e).name();
    } catch (...) {
      failure = "unknown failure";
      kind = "non-standard exception";
    }
    // An empty `report` is allowed; `recover` must be callable.
    if (report) {
      report(tools::Format("[Recovery] panic recovered:\n%s %s\n%s (%s)\n", ex.request().Method(),
                           ex.request().Target(), failure, kind));
    }
    // The chain is not aborted here, so stopping it is left to `recover`.
    recover(ex, failure);
  };
}

}  // namespace tools::http::middleware
