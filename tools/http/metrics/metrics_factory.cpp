#include "tools/http/metrics/metrics_factory.hpp"

#include <chrono>

#include "tools/http/metrics/request_labels.hpp"
#include "tools/metrics/counter.hpp"
#include "tools/metrics/exposition.hpp"
#include "tools/metrics/histogram.hpp"
#include "tools/metrics/process_collector.hpp"
#include "tools/metrics/registry.hpp"
#include "tools/metrics/summary.hpp"

namespace tools::http::metrics {
namespace tm = tools::metrics;
namespace {

const std::vector<std::string> kVariableLabels = {"method", "code", "path"};

// 0.1 × 1.5^k for k = 0..4, written out so the bucket texts stay exactly these.
const std::vector<double> kDurationBuckets = {0.1, 0.15, 0.225, 0.3375, 0.50625};

tm::Desc RequestDesc(std::string_view name, std::string help) {
  return tm::Desc{
      std::string(name), std::move(help), tm::MetricType::kCounter, kVariableLabels, {}};
}

// The series of the finished request `ex` in `vec`.
template <class Series>
Series* SeriesOf(tm::MetricVec<Series>& vec, Exchange& ex) {
  char code_buf[4];
  const std::string_view values[] = {MethodLabel(ex.request().Method()),
                                     CodeLabel(ex.writer().StatusCode(), code_buf), ex.FullPath()};
  auto series = vec.WithLabelValues(values);
  // The label count is fixed above, so the lookup does not fail.
  return series.ok() ? *series : nullptr;
}

tm::Labels ExemplarOf(const ExemplarGetter& getter, const Exchange& ex) {
  return getter ? getter(ex.context()) : tm::Labels{};
}

template <class Vec>
Result<std::shared_ptr<Vec>> Registered(Result<std::shared_ptr<Vec>> vec, tm::Registerer& reg) {
  if (!vec) {
    return vec.error();
  }
  if (auto s = reg.Register(*vec); !s) {
    return s.error();
  }
  return vec;
}

}  // namespace

Result<std::shared_ptr<MetricsFactory>> MetricsFactory::New(const std::vector<Option>& options) {
  Options o;
  auto registry = std::make_shared<tm::Registry>();
  o.registerer = registry;
  o.gatherer = registry;
  o.collectors = {tm::NewProcessCollector()};
  for (const auto& apply : options) {
    apply(o);
  }
  if (!o.registerer_labels.empty()) {
    o.registerer = tm::WrapRegistererWith(o.registerer_labels, o.registerer);
  }
  for (const auto& collector : o.collectors) {
    if (auto s = o.registerer->Register(collector); !s) {
      return Wrap(s.error(), "tools middleware MetricsFactory NewMetricsFactory Register failed");
    }
  }
  if (o.make_registry_default) {
    tm::SetDefaultRegistry(o.registerer, o.gatherer);
  }
  return std::shared_ptr<MetricsFactory>(new MetricsFactory(std::move(o)));
}

Result<HandlerFunc> MetricsFactory::RequestsTotal() const {
  auto vec = Registered(
      tm::NewCounterVec(RequestDesc(kRequestsTotalName, "Tracks the number of HTTP requests.")),
      *options_.registerer);
  if (!vec) {
    return Wrap(vec.error(), "tools middleware MetricsFactory RequestsTotal Register failed");
  }
  return HandlerFunc([vec = *vec, getter = options_.exemplar_getter](Exchange& ex) {
    ex.Next();
    auto* counter = SeriesOf(*vec, ex);
    if (counter == nullptr) {
      return;
    }
    auto exemplar = ExemplarOf(getter, ex);
    if (exemplar.empty()) {
      counter->Inc();
    } else {
      counter->AddWithExemplar(1, std::move(exemplar));
    }
  });
}

Result<HandlerFunc> MetricsFactory::RequestDuration() const {
  auto vec = Registered(tm::NewHistogramVec(RequestDesc(kRequestDurationName,
                                                        "Tracks the latencies for HTTP requests."),
                                            kDurationBuckets),
                        *options_.registerer);
  if (!vec) {
    return Wrap(vec.error(), "tools middleware MetricsFactory RequestDuration Register failed");
  }
  return HandlerFunc([vec = *vec, getter = options_.exemplar_getter](Exchange& ex) {
    const auto start = std::chrono::steady_clock::now();
    ex.Next();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto* histogram = SeriesOf(*vec, ex);
    if (histogram == nullptr) {
      return;
    }
    auto exemplar = ExemplarOf(getter, ex);
    if (exemplar.empty()) {
      histogram->Observe(seconds);
    } else {
      histogram->ObserveWithExemplar(seconds, std::move(exemplar));
    }
  });
}

// Summaries keep no exemplars, so the sizes are always observed plainly.
Result<HandlerFunc> MetricsFactory::RequestSize() const {
  auto vec = Registered(
      tm::NewSummaryVec(RequestDesc(kRequestSizeName, "Tracks the size of HTTP requests.")),
      *options_.registerer);
  if (!vec) {
    return Wrap(vec.error(), "tools middleware MetricsFactory RequestSize Register failed");
  }
  return HandlerFunc([vec = *vec](Exchange& ex) {
    ex.Next();
    if (auto* summary = SeriesOf(*vec, ex)) {
      summary->Observe(static_cast<double>(ApproximateRequestSize(ex.request())));
    }
  });
}

Result<HandlerFunc> MetricsFactory::ResponseSize() const {
  auto vec = Registered(
      tm::NewSummaryVec(RequestDesc(kResponseSizeName, "Tracks the size of HTTP responses.")),
      *options_.registerer);
  if (!vec) {
    return Wrap(vec.error(), "tools middleware MetricsFactory ResponseSize Register failed");
  }
  return HandlerFunc([vec = *vec](Exchange& ex) {
    ex.Next();
    if (auto* summary = SeriesOf(*vec, ex)) {
      summary->Observe(static_cast<double>(ex.writer().Size()));
    }
  });
}

Result<HandlerFunc> MetricsFactory::Metrics() const {
  auto exposition = tm::Exposition::New(options_.gatherer, *options_.registerer);
  if (!exposition) {
    return Wrap(exposition.error(), "tools middleware MetricsFactory Metrics Register failed");
  }
  return HandlerFunc([exposition = *exposition](Exchange& ex) {
    const auto& header = ex.request().Header();
    auto response = exposition->Serve(header.Get("Accept"), header.Get("Accept-Encoding"));
    if (!response.content_encoding.empty()) {
      ex.writer().Header().Set("Content-Encoding", response.content_encoding);
    }
    if (response.status != 200) {
      ex.writer().Header().Set("X-Content-Type-Options", "nosniff");
    }
    ex.Data(response.status, response.content_type, response.body);
  });
}

}  // namespace tools::http::metrics
