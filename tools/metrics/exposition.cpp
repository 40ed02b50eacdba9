/*
 * Turns one scrape into a complete response: gather, pick a format from the accept value, encode,
 * then compress if allowed. A failed gather or compression ends the request with a plain-text 500
 * and bumps the counter of its cause. New creates and registers these counters before it builds
 * the Exposition, so Serve uses them without checks.
 */
#include "tools/metrics/exposition.hpp"

#include "tools/metrics/gzip.hpp"
#include "tools/metrics/negotiation.hpp"
#include "tools/metrics/text_format.hpp"

namespace tools::metrics {
namespace {

ExpositionResponse ErrorResponse(const Error& err) {
  return {500, "text/plain; charset=utf-8", "",
          "An error has occurred while serving metrics:\n\n" + err.Text() + "\n"};
}

}  // namespace

Result<std::shared_ptr<Exposition>> Exposition::New(std::shared_ptr<Gatherer> gatherer,
                                                    Registerer& registerer) {
  auto errors = NewCounterVec(Desc{std::string(kHandlerErrorsName),
                                   "Total number of internal errors encountered by the metrics "
                                   "exposition handler.",
                                   MetricType::kCounter,
                                   {"cause"},
                                   {}});
  if (!errors) {
    return Wrap(errors.error(), "tools metrics Exposition New NewCounterVec failed");
  }
  // Asking for both series now creates them, so each cause is exposed at zero before its first
  // failure.
  auto gathering = (*errors)->WithLabelValues({"gathering"});
  auto encoding = (*errors)->WithLabelValues({"encoding"});
  if (!gathering || !encoding) {
    return Error("tools metrics Exposition New WithLabelValues failed");
  }
  if (auto s = registerer.Register(*errors); !s) {
    return Wrap(s.error(), "tools metrics Exposition New Register failed");
  }
  // The constructor is private, so make_shared cannot reach it. The counter vector goes in with
  // the raw pointers because it owns the counters they point to.
  return std::shared_ptr<Exposition>(
      new Exposition(std::move(gatherer), *errors, *gathering, *encoding));
}

ExpositionResponse Exposition::Serve(std::string_view accept,
                                     std::string_view accept_encoding) const {
  auto families = gatherer_->Gather();
  if (!families) {
    gathering_errors_->Inc();
    return ErrorResponse(families.error());
  }
  const ExpositionFormat format = NegotiateFormat(accept);
  ExpositionResponse response{200, std::string(ContentType(format)), "", ""};
  if (format == ExpositionFormat::kText) {
    WriteText(response.body, *families);
  } else {
    WriteOpenMetrics(response.body, *families);
  }
  if (GzipAccepted(accept_encoding)) {
    auto compressed = GzipCompress(response.body);
    if (!compressed) {
      // The families were gathered before this increment and the error answer replaces them, so
      // only a later scrape can show it.
      encoding_errors_->Inc();
      return ErrorResponse(compressed.error());
    }
    response.body = std::move(*compressed);
    response.content_encoding = "gzip";
  }
  return response;
}

}  // namespace tools::metrics
