/*
 * Pins down the rules of counters, histograms, label vectors and the registry that gathers them. A
 * test makes a vector from a Desc, picks a series with WithLabelValues, feeds it, and reads it
 * back either directly, through Fill or Value, or as families through Register and Gather.
 * Factories and lookups return results, so in the chained calls the inner star unwraps the vector
 * and the outer one the series pointer.
 */
#include "tools/metrics/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "tools/metrics/counter.hpp"
#include "tools/metrics/histogram.hpp"
#include "tools/metrics/summary.hpp"

namespace tools::metrics {
namespace {

// The type is kCounter even where the descriptor goes to a histogram or summary factory; the tests
// that do so don't look at the type.
Desc MakeDesc(std::string name, std::vector<std::string> labels = {}) {
  return Desc{std::move(name), "help", MetricType::kCounter, std::move(labels), {}};
}

// Returns a pointer into the given vector, valid only while that vector lives unchanged, or
// nullptr when no family has the name.
const MetricFamily* FindFamily(const std::vector<MetricFamily>& families, std::string_view name) {
  for (const auto& f : families) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

TEST(Histogram, BucketsAreCumulativeAndBoundsInclusive) {
  auto vec = NewHistogramVec(MakeDesc("h"), {0.1, 0.5, 1});
  ASSERT_TRUE(vec.ok()) << vec.error().Text();
  // The value list is empty because the descriptor has no variable labels; the vector then has
  // this single series.
  Histogram* h = *(*vec)->WithLabelValues(std::initializer_list<std::string_view>{});
  // One value below the first bound, one on each bound, two above the last one, one NaN.
  for (double v : {0.05, 0.1, 0.5, 1.0, 1.5, 100.0}) {
    h->Observe(v);
  }
  h->Observe(std::nan(""));
  Metric m;
  h->Fill(m);
  ASSERT_EQ(m.buckets.size(), 4u);
  // Counts include all lower buckets: 0.05 and 0.1 give 2, 0.5 makes 3, 1.0 makes 4, and 1.5, 100
  // and the NaN fall into the added +Inf bucket, making 7.
  const std::uint64_t expected[] = {2, 3, 4, 7};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m.buckets[i].cumulative_count, expected[i]) << i;
  }
  EXPECT_TRUE(std::isinf(m.buckets[3].upper_bound));
  EXPECT_EQ(m.count, 7u);
  // One NaN observation turns the sum into NaN for good, while the count stays usable.
  EXPECT_TRUE(std::isnan(m.sum));
}

TEST(Histogram, ExemplarLandsInTheBucketOfTheValue) {
  auto vec = NewHistogramVec(MakeDesc("h"), {0.1, 0.5});
  ASSERT_TRUE(vec.ok());
  Histogram* h = *(*vec)->WithLabelValues(std::initializer_list<std::string_view>{});
  // 0.3 lies above 0.1 and within 0.5, so it belongs to bucket 1; 7 exceeds both bounds and goes
  // to the +Inf bucket, index 2.
  h->ObserveWithExemplar(0.3, {{"traceID", "abc"}});
  h->ObserveWithExemplar(7, {{"traceID", "def"}});
  Metric m;
  h->Fill(m);
  EXPECT_FALSE(m.buckets[0].exemplar.has_value());
  ASSERT_TRUE(m.buckets[1].exemplar.has_value());
  EXPECT_EQ(m.buckets[1].exemplar->labels, (Labels{{"traceID", "abc"}}));
  EXPECT_EQ(m.buckets[1].exemplar->value, 0.3);
  ASSERT_TRUE(m.buckets[2].exemplar.has_value());
  EXPECT_EQ(m.buckets[2].exemplar->value, 7);

  // A later exemplar of a bucket replaces the one it held, whatever the labels of either.
  h->ObserveWithExemplar(0.2, {{"traceID", "a-longer-trace-id"}, {"spanID", "1"}});
  // The shorter label set comes second, so a leftover of the longer one, such as spanID, would
  // break the comparison below.
  h->ObserveWithExemplar(0.4, {{"traceID", "x"}});
  Metric later;
  h->Fill(later);
  ASSERT_TRUE(later.buckets[1].exemplar.has_value());
  EXPECT_EQ(later.buckets[1].exemplar->labels, (Labels{{"traceID", "x"}}));
  EXPECT_EQ(later.buckets[1].exemplar->value, 0.4);
}

TEST(Histogram, BoundsMustIncrease) {
  // Falling and equal bounds are both refused. So is a variable label called "le", the name under
  // which a histogram writes its bucket bounds.
  EXPECT_FALSE(NewHistogramVec(MakeDesc("h"), {0.5, 0.1}).ok());
  EXPECT_FALSE(NewHistogramVec(MakeDesc("h"), {0.1, 0.1}).ok());
  EXPECT_FALSE(NewHistogramVec(MakeDesc("h", {"le"}), {0.1}).ok());
  auto with_inf = NewHistogramVec(MakeDesc("h"), {0.1, INFINITY});
  ASSERT_TRUE(with_inf.ok());
  Metric m;
  (*(*with_inf)->WithLabelValues(std::initializer_list<std::string_view>{}))->Fill(m);
  // An infinite bound given by the caller serves as the last bucket and no second one is added:
  // 0.1 and +Inf, not three buckets.
  EXPECT_EQ(m.buckets.size(), 2u);
}

TEST(Histogram, ExponentialBuckets) {
  // The arguments are the first bound, the factor and the number of bounds.
  EXPECT_EQ(ExponentialBuckets(1, 2, 4), (std::vector<double>{1, 2, 4, 8}));
  EXPECT_TRUE(ExponentialBuckets(1, 2, 0).empty());
}

TEST(Counter, IgnoresNegativeIncrementsAndDropsInvalidExemplars) {
  auto vec = NewCounterVec(MakeDesc("c_total"));
  ASSERT_TRUE(vec.ok());
  Counter* c = *(*vec)->WithLabelValues(std::initializer_list<std::string_view>{});
  c->Add(2.5);
  c->Add(-1);
  c->Add(std::nan(""));
  // Both exemplars are refused, one for the "-" in its label name and one for its 200-character
  // value, but their increments still count.
  c->AddWithExemplar(1, {{"bad-name", "x"}});
  c->AddWithExemplar(1, {{"traceID", std::string(200, 'a')}});
  Metric m;
  c->Fill(m);
  // 2.5 + 1 + 1; the -1 and the NaN add nothing.
  EXPECT_EQ(m.value, 4.5);
  EXPECT_FALSE(m.exemplar.has_value());
  c->AddWithExemplar(1, {{"traceID", "0af7651916cd43dd8448eb211c80319c"}});
  c->Fill(m);
  ASSERT_TRUE(m.exemplar.has_value());
  EXPECT_EQ(m.exemplar->value, 1);
  EXPECT_LE(std::chrono::system_clock::now() - m.exemplar->timestamp, std::chrono::seconds(60));
}

TEST(Counter, ConcurrentIncrementsAreAllCounted) {
  auto vec = NewCounterVec(MakeDesc("c_total", {"code"}));
  ASSERT_TRUE(vec.ok());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t. Each increment
    // looks its series up again, so lookups and the creation of a series run concurrently too.
    threads.emplace_back([&vec, t] {
      const std::string code = t % 2 == 0 ? "200" : "404";
      for (int i = 0; i < 20000; ++i) {
        (*(*vec)->WithLabelValues({code}))->Inc();
      }
    });
  }
  // Destroying the jthreads joins them, so the values are read after the last increment. Two
  // threads per code with 20000 increments each give 40000.
  threads.clear();
  EXPECT_EQ((*(*vec)->WithLabelValues({"200"}))->Value(), 40000);
  EXPECT_EQ((*(*vec)->WithLabelValues({"404"}))->Value(), 40000);
}

TEST(MetricVec, SameValuesGiveTheSameSeriesAndCardinalityIsChecked) {
  auto vec = NewCounterVec(MakeDesc("c_total", {"a", "b"}));
  ASSERT_TRUE(vec.ok());
  auto first = (*vec)->WithLabelValues({"x", "y"});
  auto again = (*vec)->WithLabelValues({"x", "y"});
  auto other = (*vec)->WithLabelValues({"y", "x"});
  ASSERT_TRUE(first.ok() && again.ok() && other.ok());
  // Compares pointers: equal values must lead to the same series object, and swapped values to
  // another one.
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *other);
  EXPECT_FALSE((*vec)->WithLabelValues({"x"}).ok());
}

TEST(Registry, RefusesInvalidAndDuplicateMetrics) {
  Registry registry;
  auto c = NewCounterVec(MakeDesc("requests_total", {"code"}));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(registry.Register(*c).ok());
  // The labels differ from those of the first vector, but the shared name alone is enough for a
  // refusal.
  auto again = NewCounterVec(MakeDesc("requests_total"));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(registry.Register(*again).ok());
  // Refused in turn: a name starting with a digit, a label with the reserved "__" prefix, a
  // repeated label, and "quantile", which summaries use themselves.
  EXPECT_FALSE(NewCounterVec(MakeDesc("1bad")).ok());
  EXPECT_FALSE(NewCounterVec(MakeDesc("ok_total", {"__reserved"})).ok());
  EXPECT_FALSE(NewCounterVec(MakeDesc("ok_total", {"a", "a"})).ok());
  EXPECT_FALSE(NewSummaryVec(MakeDesc("s", {"quantile"})).ok());
  // A constant label that repeats a variable one is refused when registering.
  auto labelled = WrapRegistererWith({{"code", "x"}}, std::make_shared<Registry>());
  // Making the vector succeeds, as it knows nothing of the constant label; only the wrapping
  // registerer sees both.
  auto clash = NewCounterVec(MakeDesc("clash_total", {"code"}));
  ASSERT_TRUE(clash.ok());
  EXPECT_FALSE(labelled->Register(*clash).ok());
}

TEST(Registry, GathersSortedFamiliesWithConstantLabelsAndSkipsEmptyOnes) {
  auto registry = std::make_shared<Registry>();
  auto labelled = WrapRegistererWith({{"service", "svc"}}, registry);
  // The labels are declared out of alphabetical order and the series are created out of order, so
  // the order seen below must come from sorting. Values follow the declaration: {"z2", "a1"} means
  // z=z2 and a=a1.
  auto b = NewCounterVec(MakeDesc("b_total", {"z", "a"}));
  auto a = NewSummaryVec(MakeDesc("a_bytes", {"m"}));
  auto empty = NewCounterVec(MakeDesc("empty_total", {"m"}));
  ASSERT_TRUE(b.ok() && a.ok() && empty.ok());
  ASSERT_TRUE(labelled->Register(*b).ok());
  ASSERT_TRUE(labelled->Register(*a).ok());
  ASSERT_TRUE(labelled->Register(*empty).ok());
  (*(*b)->WithLabelValues({"z2", "a1"}))->Inc();
  (*(*b)->WithLabelValues({"z1", "a2"}))->Inc();
  (*(*b)->WithLabelValues({"z1", "a1"}))->Inc();
  (*(*a)->WithLabelValues({"get"}))->Observe(10);

  auto families = registry->Gather();
  ASSERT_TRUE(families.ok()) << families.error().Text();
  // empty_total is registered but never got a series, so it yields no family.
  ASSERT_EQ(families->size(), 2u);
  EXPECT_EQ((*families)[0].name, "a_bytes");
  const MetricFamily* counter = FindFamily(*families, "b_total");
  ASSERT_NE(counter, nullptr);
  ASSERT_EQ(counter->metrics.size(), 3u);
  // Label pairs are ordered by name; series by the values in that order.
  EXPECT_EQ(counter->metrics[0].labels, (Labels{{"a", "a1"}, {"service", "svc"}, {"z", "z1"}}));
  EXPECT_EQ(counter->metrics[1].labels, (Labels{{"a", "a1"}, {"service", "svc"}, {"z", "z2"}}));
  EXPECT_EQ(counter->metrics[2].labels, (Labels{{"a", "a2"}, {"service", "svc"}, {"z", "z1"}}));
}

// A collector that produces what it did not describe makes the scrape fail.
class RogueCollector final : public Collector {
 public:
  // Registration goes by this list and succeeds; the mismatch with Collect shows only when
  // gathering.
  std::vector<Desc> Describe() const override { return {MakeDesc("described_total")}; }
  void Collect(std::vector<MetricFamily>& out) const override {
    out.push_back(MetricFamily{"undescribed_total", "help", MetricType::kCounter, {Metric{}}});
  }
};

TEST(Registry, GatherFailsOnUndescribedMetrics) {
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<RogueCollector>()).ok());
  EXPECT_FALSE(registry.Gather().ok());
}

TEST(Registry, DefaultsCanBeReplaced) {
  auto registry = std::make_shared<Registry>();
  SetDefaultRegistry(registry, registry);
  // One object fills both roles, and the comparisons are by identity, so a copy of the registry
  // would not do.
  EXPECT_EQ(DefaultRegisterer(), registry);
  EXPECT_EQ(DefaultGatherer(), registry);
}

}  // namespace
}  // namespace tools::metrics
