/*
 * Stores collectors and gathers their output into one checked, sorted list of families. Register
 * validates a collector's descriptions and reserves its metric names; Gather later holds every
 * collected family to those stored descriptions and fails as a whole on the first mismatch. A
 * wrapping registerer puts a labelling collector around whatever is registered through it, so the
 * registry sees the extra labels in both descriptions and series. The process-wide defaults sit
 * behind their own mutex and start out as a single registry in both roles.
 */
#include "tools/metrics/registry.hpp"

#include <algorithm>
#include <map>

#include "tools/metrics/names.hpp"

namespace tools::metrics {
namespace {

// Variable and constant labels are merged because a collected series carries both in one list.
std::vector<std::string> SortedLabelNames(const Desc& desc) {
  std::vector<std::string> names = desc.variable_labels;
  for (const auto& pair : desc.const_labels) {
    names.push_back(pair.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Both lists must already be sorted by name. The four-iterator form of std::equal also returns
// false when the lengths differ, so a missing or extra label is caught.
bool HasLabelNames(const Metric& m, const std::vector<std::string>& names) {
  return std::equal(m.labels.begin(), m.labels.end(), names.begin(), names.end(),
                    [](const LabelPair& p, const std::string& n) { return p.name == n; });
}

// Compares values only, which is enough once HasLabelNames has shown that all series of the family
// carry the same names in the same order. {code=200, path=/b} sorts before {code=404, path=/a}.
bool LabelValuesLess(const Metric& a, const Metric& b) {
  return std::lexicographical_compare(
      a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
      [](const LabelPair& x, const LabelPair& y) { return x.value < y.value; });
}

// Checks one collected family against its description and puts its series in order.
Status NormalizeFamily(MetricFamily& family, const Desc& desc) {
  const auto names = SortedLabelNames(desc);
  for (Metric& m : family.metrics) {
    // Collectors may emit labels in any order; sorting them here makes the comparisons below
    // valid.
    std::sort(m.labels.begin(), m.labels.end(),
              [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    if (!HasLabelNames(m, names)) {
      return Error("tools metrics Registry Gather " + family.name +
                   " collected with labels that differ from its description");
    }
  }
  std::sort(family.metrics.begin(), family.metrics.end(), LabelValuesLess);
  // After the sort, equal series are neighbours, so one pass over adjacent pairs finds every
  // duplicate.
  for (std::size_t i = 1; i < family.metrics.size(); ++i) {
    if (family.metrics[i - 1].labels == family.metrics[i].labels) {
      return Error("tools metrics Registry Gather " + family.name +
                   " was collected before with the same name and label values");
    }
  }
  return Ok();
}

// Describe and Collect have to add the same labels, or NormalizeFamily would reject the series. A
// label name that the inner collector already uses is refused as a duplicate when the wrapper is
// registered.
class LabelledCollector final : public Collector {
 public:
  LabelledCollector(std::shared_ptr<const Collector> inner, Labels labels)
      : inner_(std::move(inner)), labels_(std::move(labels)) {}

  std::vector<Desc> Describe() const override {
    auto descs = inner_->Describe();
    for (Desc& d : descs) {
      d.const_labels.insert(d.const_labels.end(), labels_.begin(), labels_.end());
    }
    return descs;
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    // `out` may already hold families of other collectors, so only those appended by the inner one
    // get the labels.
    const std::size_t first = out.size();
    inner_->Collect(out);
    for (std::size_t i = first; i < out.size(); ++i) {
      for (Metric& m : out[i].metrics) {
        m.labels.insert(m.labels.end(), labels_.begin(), labels_.end());
      }
    }
  }

 private:
  std::shared_ptr<const Collector> inner_;
  Labels labels_;
};

class LabellingRegisterer final : public Registerer {
 public:
  LabellingRegisterer(Labels labels, std::shared_ptr<Registerer> inner)
      : labels_(std::move(labels)), inner_(std::move(inner)) {}

  Status Register(std::shared_ptr<const Collector> collector) override {
    // Wrapping a registerer that is itself a wrapper adds up the labels of both, since each layer
    // puts its own collector around the one it receives.
    return inner_->Register(std::make_shared<LabelledCollector>(std::move(collector), labels_));
  }

 private:
  Labels labels_;
  std::shared_ptr<Registerer> inner_;
};

struct Defaults {
  std::mutex mu;
  std::shared_ptr<Registerer> registerer;
  std::shared_ptr<Gatherer> gatherer;
};

Defaults& TheDefaults() {
  // Allocated once and never deleted, so destructors of other static objects can still reach the
  // defaults while the process exits.
  static Defaults* defaults = [] {
    auto* d = new Defaults;
    // The same registry fills both roles, so what is registered by default also shows up in the
    // default gatherer.
    auto registry = std::make_shared<Registry>();
    d->registerer = registry;
    d->gatherer = registry;
    return d;
  }();
  return *defaults;
}

}  // namespace

Status Registry::Register(std::shared_ptr<const Collector> collector) {
  if (collector == nullptr) {
    return Error("tools metrics Registry Register collector is nil");
  }
  // Describe runs before the lock is taken, and its result is stored with the entry, so later
  // gathers check against what was promised at registration.
  auto descs = collector->Describe();
  std::set<std::string, std::less<>> own;
  for (const Desc& d : descs) {
    if (auto s = ValidateDesc(d); !s) {
      return Wrap(s.error(), "tools metrics Registry Register ValidateDesc failed");
    }
    if (!own.insert(d.name).second) {
      return Error("tools metrics Registry Register " + d.name + " described twice");
    }
  }
  std::lock_guard lock(mu_);
  // All names are checked before anything is stored, so a refused collector leaves the registry
  // unchanged.
  for (const Desc& d : descs) {
    if (names_.contains(d.name)) {
      return Error("tools metrics Registry Register " + d.name + " is already registered");
    }
  }
  // No name clashes at this point, so merge moves all of them over.
  names_.merge(own);
  entries_.push_back({std::move(collector), std::move(descs)});
  return Ok();
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<Entry> entries;
  {
    // Only the copy is made under the lock. Collectors then run without it, so a slow one does not
    // hold up Register, and the copied shared pointers keep them alive meanwhile.
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  std::vector<MetricFamily> families;
  for (const Entry& entry : entries) {
    const std::size_t first = families.size();
    entry.collector->Collect(families);
    // Families before `first` belong to earlier collectors and were checked against their own
    // descriptions.
    for (std::size_t i = first; i < families.size(); ++i) {
      auto desc = std::find_if(entry.descs.begin(), entry.descs.end(),
                               [&](const Desc& d) { return d.name == families[i].name; });
      if (desc == entry.descs.end() || desc->type != families[i].type) {
        return Error("tools metrics Registry Gather collected metric " + families[i].name +
                     " does not match any description of its collector");
      }
      if (auto s = NormalizeFamily(families[i], *desc); !s) {
        return s.error();
      }
    }
  }
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  // Register keeps names unique between collectors, so a repeat here means that one collector
  // emitted the same family twice.
  for (std::size_t i = 1; i < families.size(); ++i) {
    if (families[i - 1].name == families[i].name) {
      return Error("tools metrics Registry Gather " + families[i].name + " collected twice");
    }
  }
  return families;
}

std::shared_ptr<Registerer> WrapRegistererWith(Labels const_labels,
                                               std::shared_ptr<Registerer> inner) {
  return std::make_shared<LabellingRegisterer>(std::move(const_labels), std::move(inner));
}

std::shared_ptr<Registerer> DefaultRegisterer() {
  auto& d = TheDefaults();
  std::lock_guard lock(d.mu);
  // Returns a copy of the pointer, so the caller's registerer stays valid even if the default is
  // replaced afterwards.
  return d.registerer;
}

std::shared_ptr<Gatherer> DefaultGatherer() {
  auto& d = TheDefaults();
  std::lock_guard lock(d.mu);
  return d.gatherer;
}

void SetDefaultRegistry(std::shared_ptr<Registerer> registerer,
                        std::shared_ptr<Gatherer> gatherer) {
  auto& d = TheDefaults();
  // Both pointers change under one lock. Collectors registered with the previous default are not
  // carried over to the new one.
  std::lock_guard lock(d.mu);
  d.registerer = std::move(registerer);
  d.gatherer = std::move(gatherer);
}

}  // namespace tools::metrics
