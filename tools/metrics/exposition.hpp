// The answer to a scrape, independent of the HTTP server: gathers, encodes in the negotiated
// format, compresses when allowed, and counts its own failures.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/core/error.hpp"
#include "tools/metrics/collector.hpp"
#include "tools/metrics/counter.hpp"

namespace tools::metrics {

inline constexpr std::string_view kHandlerErrorsName = "metrics_handler_errors_total";

struct ExpositionResponse {
  int status = 200;
  std::string content_type;
  std::string content_encoding;  // "gzip" or empty
  std::string body;
};

class Exposition {
 public:
  // Registers the error counter (causes "gathering" and "encoding", both starting at zero)
  // through `registerer`.
  static Result<std::shared_ptr<Exposition>> New(std::shared_ptr<Gatherer> gatherer,
                                                 Registerer& registerer);

  ExpositionResponse Serve(std::string_view accept, std::string_view accept_encoding) const;

 private:
  Exposition(std::shared_ptr<Gatherer> gatherer, std::shared_ptr<CounterVec> errors,
             Counter* gathering_errors, Counter* encoding_errors)
      : gatherer_(std::move(gatherer)),
        errors_(std::move(errors)),
        gathering_errors_(gathering_errors),
        encoding_errors_(encoding_errors) {}

  std::shared_ptr<Gatherer> gatherer_;
  std::shared_ptr<CounterVec> errors_;  // owns the two series below
  Counter* gathering_errors_;
  Counter* encoding_errors_;
};

}  // namespace tools::metrics
