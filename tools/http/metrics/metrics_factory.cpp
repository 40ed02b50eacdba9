/*
 * Sets up a metrics registry and makes two request handlers for it: one that measures the requests
 * passing through it and one that serves the collected metrics. New settles the options first, and
 * both handlers are then built on the registerer and gatherer it chose. The measuring handler lets
 * the rest of the chain run, then records duration, sizes and count under the request's label
 * values. Failures during setup come back as wrapped errors.
 */
#include "tools/http/metrics/metrics_factory.hpp"

#include <chrono>

#include "tools/http/metrics/request_labels.hpp"
#include "tools/metrics/counter.hpp"
#include "tools/metrics/exemplar.hpp"
#include "tools/metrics/exposition.hpp"
#include "tools/metrics/histogram.hpp"
#include "tools/metrics/process_collector.hpp"
#include "tools/metrics/registry.hpp"
#include "tools/metrics/summary.hpp"

namespace tools::http::metrics {
namespace tm = tools::metrics;
namespace {

// The order is that of `values` in RequestMetricVecs::Of, which matches by position; a label added
// here needs a value there.
const std::vector<std::string> kVariableLabels = {"method", "code", "path"};

// 0.1 × 1.5^k for k = 0..4, written out so the bucket texts stay exactly these.
const std::vector<double> kDurationBuckets = {0.1, 0.15, 0.225, 0.3375, 0.50625};

tm::Desc RequestDesc(std::string_view name, std::string help) {
  return tm::Desc{
      std::string(name), std::move(help), tm::MetricType::kCounter, kVariableLabels, {}};
}

// The series of one combination of label values in each of the four request metrics.
struct RequestSeries {
  // Not owned: these come from the vectors that RequestMetricVecs holds, and the copies cached in
  // series_ rely on the addresses staying valid.
  tm::Counter* total;
  tm::Histogram* duration;
  tm::Summary* request_size;
  tm::Summary* response_size;
};

// The one series each of a request, found with a single lookup of its label values.
class RequestMetricVecs {
 public:
  RequestMetricVecs(std::shared_ptr<tm::CounterVec> total,
                    std::shared_ptr<tm::HistogramVec> duration,
                    std::shared_ptr<tm::SummaryVec> request_size,
                    std::shared_ptr<tm::SummaryVec> response_size)
      : total_(std::move(total)),
        duration_(std::move(duration)),
        request_size_(std::move(request_size)),
        response_size_(std::move(response_size)) {}

  // The label count is fixed by kVariableLabels, so the lookups do not fail.
  const RequestSeries& Of(Exchange& ex) {
    // Scratch space for CodeLabel, whose result may point into it, so it has to outlive the lookup
    // below.
    char code_buf[4];
    const std::string_view values[] = {MethodLabel(ex.request().Method()),
                                       CodeLabel(ex.writer().StatusCode(), code_buf),
                                       ex.FullPath()};
    // The lambda takes the series from all four vectors with the same `values`. It captures locals
    // by reference, so it must not be kept beyond this call.
    return series_.FindOrMake(values, [&] {
      return RequestSeries{*total_->WithLabelValues(values), *duration_->WithLabelValues(values),
                           *request_size_->WithLabelValues(values),
                           *response_size_->WithLabelValues(values)};
    });
  }

 private:
  std::shared_ptr<tm::CounterVec> total_;
  std::shared_ptr<tm::HistogramVec> duration_;
  std::shared_ptr<tm::SummaryVec> request_size_;
  std::shared_ptr<tm::SummaryVec> response_size_;
  tm::LabelValuesMap<RequestSeries> series_;
};

// The exemplar of the request, in storage that the thread reuses for every request.
const tm::Labels& ExemplarOf(const ExemplarGetter& getter, const Exchange& ex) {
  // Shared by all handlers on the thread, so without a getter it is cleared of what another
  // factory's getter may have left. A getter may find the previous request's labels in it and has
  // to replace them. The returned reference holds this request's labels only until the next call
  // on the thread.
  thread_local tm::Labels exemplar;
  if (getter)
    getter(ex.context(), exemplar);
  else
    exemplar.clear();
  return exemplar;
}

// `vec` registered with `reg`; a failure reads "tools middleware MetricsFactory <what> Register
// failed".
template <class Vec>
Result<std::shared_ptr<Vec>> Registered(Result<std::shared_ptr<Vec>> vec, tm::Registerer& reg,
                                        std::string_view what) {
  const auto failed = [what](const Error& err) {
    return Wrap(err, "tools middleware MetricsFactory " + std::string(what) + " Register failed");
  };
  // A vector that could not be made and one that could not be registered get the same prefix, for
  // example "tools middleware MetricsFactory RequestSize Register failed".
  if (!vec) {
    return failed(vec.error());
  }
  if (auto s = reg.Register(*vec); !s) {
    return failed(s.error());
  }
  return vec;
}

}  // namespace

Result<std::shared_ptr<MetricsFactory>> MetricsFactory::New(const std::vector<Option>& options) {
  Options o;
  auto registry = std::make_shared<tm::Registry>();
  // Defaults come first so that an option can replace them. Registerer and gatherer start as the
  // same registry; swapping just one for an unrelated one would record in one place and serve from
  // another.
  o.registerer = registry;
  o.gatherer = registry;
  o.collectors = {tm::NewProcessCollector()};
  for (const auto& apply : options) {
    apply(o);
  }
  // After the options, which supply the labels, and before any registration, so that the
  // collectors below and the request metrics both go through the wrapper.
  if (!o.registerer_labels.empty()) {
    o.registerer = tm::WrapRegistererWith(o.registerer_labels, o.registerer);
  }
  for (const auto& collector : o.collectors) {
    if (auto s = o.registerer->Register(collector); !s) {
      return Wrap(s.error(), "tools middleware MetricsFactory NewMetricsFactory Register failed");
    }
  }
  // Last, so that a failed registration leaves the default registry as it was.
  if (o.make_registry_default) {
    tm::SetDefaultRegistry(o.registerer, o.gatherer);
  }
  return std::shared_ptr<MetricsFactory>(new MetricsFactory(std::move(o)));
}

// Registers the four metrics one after another; the first failure ends the call. The handler
// shares ownership of the vectors and has its own copy of the getter, so it does not refer back to
// the factory.
Result<HandlerFunc> MetricsFactory::RequestMetrics() const {
  tm::Registerer& reg = *options_.registerer;
  auto request_size = Registered(
      tm::NewSummaryVec(RequestDesc(kRequestSizeName, "Tracks the size of HTTP requests.")), reg,
      "RequestSize");
  if (!request_size) {
    return request_size.error();
  }
  // The bounds are in seconds, as the handler observes them: a request of 0.2 s is over the 0.15
  // bound and within the 0.225 one.
  auto duration =
      Registered(tm::NewHistogramVec(
                     RequestDesc(kRequestDurationName, "Tracks the latencies for HTTP requests."),
                     kDurationBuckets),
                 reg, "RequestDuration");
  if (!duration) {
    return duration.error();
  }
  auto response_size = Registered(
      tm::NewSummaryVec(RequestDesc(kResponseSizeName, "Tracks the size of HTTP responses.")), reg,
      "ResponseSize");
  if (!response_size) {
    return response_size.error();
  }
  auto total = Registered(
      tm::NewCounterVec(RequestDesc(kRequestsTotalName, "Tracks the number of HTTP requests.")),
      reg, "RequestsTotal");
  if (!total) {
    return total.error();
  }
  auto vecs = std::make_shared<RequestMetricVecs>(*total, *duration, *request_size, *response_size);
  return HandlerFunc([vecs, getter = options_.exemplar_getter](Exchange& ex) {
    // A steady clock, so that an adjustment of the system time cannot distort the duration.
    const auto start = std::chrono::steady_clock::now();
    // The status and response size are read after this returns, once the rest of the chain has had
    // its chance to set them. An exception leaving it skips the recording.
    ex.Next();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const RequestSeries& series = vecs->Of(ex);
    // Summaries keep no exemplars, so the sizes are always observed plainly.
    series.request_size->Observe(static_cast<double>(ApproximateRequestSize(ex.request())));
    series.response_size->Observe(static_cast<double>(ex.writer().Size()));
    const tm::Labels& exemplar = ExemplarOf(getter, ex);
    if (exemplar.empty()) {
      series.duration->Observe(seconds);
      series.total->Inc();
    } else {
      // Checked once for both metrics.
      const tm::CheckedExemplar checked = tm::CheckExemplar(exemplar);
      series.duration->ObserveWithCheckedExemplar(seconds, checked);
      series.total->AddWithCheckedExemplar(1, checked);
    }
  });
}

Result<HandlerFunc> MetricsFactory::Metrics() const {
  auto exposition = tm::Exposition::New(options_.gatherer, *options_.registerer);
  if (!exposition) {
    return Wrap(exposition.error(), "tools middleware MetricsFactory Metrics Register failed");
  }
  // The handler keeps its own copy of the exposition pointer, so it does not refer back to the
  // factory.
  return HandlerFunc([exposition = *exposition](Exchange& ex) {
    const auto& header = ex.request().Header();
    auto response = exposition->Serve(header.Get("Accept"), header.Get("Accept-Encoding"));
    // Headers are set before Data is called with the body. An empty encoding means that no
    // Content-Encoding is sent.
    if (!response.content_encoding.empty()) {
      ex.writer().Header().Set("Content-Encoding", response.content_encoding);
    }
    if (response.status != 200) {
      // Keeps browsers from guessing another type for the body of an error response.
      ex.writer().Header().Set("X-Content-Type-Options", "nosniff");
    }
    ex.Data(response.status, response.content_type, response.body);
  });
}

}  // namespace tools::http::metrics
