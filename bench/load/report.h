// Figures: latency percentiles, one JSON line per workload and a short human table.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// Percentile p (0..1) of samples, which it sorts; 0 when empty.
inline double Percentile(std::vector<int64_t>& samples, double p, bool sorted = false) {
  // Also keeps samples.size() - 1 below from wrapping around.
  if (samples.empty()) return 0;
  // Callers that ask for several percentiles can pass sorted = true after the first call, as the
  // samples stay sorted in place.
  if (!sorted) std::sort(samples.begin(), samples.end());
  // Nearest rank, without interpolation: 5 samples at p = 0.5 give ceil(2.5) = 3, so index 2, the
  // median. p = 0 gives the smallest sample and p = 1 the largest.
  const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return static_cast<double>(samples[std::min(samples.size() - 1, index == 0 ? 0 : index - 1)]);
}

// Named figures of one run against one target, in the order they were set.
class Figures {
 public:
  void Set(const std::string& key, double value) {
    // A key set again keeps its first position and takes the new value. Set is the only writer, so
    // order_ and values_ hold the same keys.
    if (values_.find(key) == values_.end()) order_.push_back(key);
    values_[key] = value;
  }
  bool Has(const std::string& key) const { return values_.count(key) != 0; }
  // Returns 0 for a missing key; only Has tells that from a figure that is really 0.
  double Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? 0 : it->second;
  }
  const std::vector<std::string>& keys() const { return order_; }

  std::string Json() const {
    std::ostringstream out;
    out << '{';
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i) out << ',';
      out << '"' << order_[i] << "\":" << Number(values_.at(order_[i]));
    }
    out << '}';
    return out.str();
  }

  static std::string Number(double value) {
    // JSON has no way to write NaN or infinity.
    if (!std::isfinite(value)) return "null";
    char text[64];
    // Whole numbers keep all their digits, so 1500000 is not shortened to 1.5e+06. Others get four
    // significant digits: 12.3456 becomes 12.35.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
      std::snprintf(text, sizeof text, "%.0f", value);
    } else {
      std::snprintf(text, sizeof text, "%.4g", value);
    }
    return text;
  }

 private:
  std::map<std::string, double> values_;
  std::vector<std::string> order_;
};

// One workload's outcome: its parameters, the figures per target and the server/floor ratios.
struct Result {
  std::string workload;
  std::string variant;  // e.g. "idle" or "loaded"; may be empty
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, Figures>> targets;  // "server", "floor"
  std::vector<std::string> ratioKeys;                    // figures compared as server/floor
  // Not empty makes korvane-load exit with 3, unless some workload also lost lines.
  std::string error;                                     // why it could not run
  // Makes korvane-load exit with 1, which takes precedence over a workload that could not run.
  bool lost = false;                                     // lines went missing

  // The pointer leads into targets and is valid only until that vector changes; null when the
  // target was not run.
  const Figures* Of(const std::string& target) const {
    for (auto& [name, figures] : targets) {
      if (name == target) return &figures;
    }
    return nullptr;
  }

  // Server 300 and floor 400 give 0.75. The result is empty unless both targets ran, and a key is
  // left out when either side lacks it or the floor's figure is 0, which would divide by zero.
  Figures Ratios() const {
    Figures ratios;
    const Figures* s = Of("server");
    const Figures* f = Of("floor");
    if (s == nullptr || f == nullptr) return ratios;
    for (const auto& key : ratioKeys) {
      if (s->Has(key) && f->Has(key) && f->Get(key) != 0)
        ratios.Set(key, s->Get(key) / f->Get(key));
    }
    return ratios;
  }

  std::string Json() const {
    std::ostringstream out;
    // Workload "rtt" with variant "loaded" is named "rtt/loaded".
    out << "{\"workload\":\"" << workload << (variant.empty() ? "" : "/" + variant) << '"';
    for (auto& [key, value] : params) {
      // Numbers as they are; a word ("on") as a JSON string.
      const bool number = !value.empty() && value.find_first_not_of("0123456789.-+e") == std::string::npos;
      out << ",\"" << key << "\":" << (number ? value : '"' + value + '"');
    }
    for (auto& [name, figures] : targets) out << ",\"" << name << "\":" << figures.Json();
    const Figures ratios = Ratios();
    // Left out, rather than written as an empty object, when there is nothing to compare.
    if (!ratios.keys().empty()) out << ",\"server_over_floor\":" << ratios.Json();
    if (!error.empty()) out << ",\"error\":\"" << error << '"';
    out << '}';
    return out.str();
  }

  void PrintTable(std::FILE* to) const {
    std::fprintf(to, "\n%s%s%s", workload.c_str(), variant.empty() ? "" : " / ", variant.c_str());
    for (auto& [key, value] : params) std::fprintf(to, "  %s=%s", key.c_str(), value.c_str());
    std::fprintf(to, "\n");
    if (!error.empty()) std::fprintf(to, "  not run: %s\n", error.c_str());
    // The rows below are taken from the first target, so there must be one.
    if (targets.empty()) return;
    const Figures ratios = Ratios();
    std::fprintf(to, "  %-22s", "");
    for (auto& [name, figures] : targets) std::fprintf(to, "%14s", name.c_str());
    if (!ratios.keys().empty()) std::fprintf(to, "%14s", "server/floor");
    std::fprintf(to, "\n");
    // The first target's keys decide the rows and their order; a figure that only a later target
    // has is not shown.
    for (const auto& key : targets.front().second.keys()) {
      std::fprintf(to, "  %-22s", key.c_str());
      for (auto& [name, figures] : targets) {
        // The string from Number lives until the end of this statement, so its c_str() is valid
        // for the call. A figure this target lacks prints as "-".
        std::fprintf(to, "%14s",
                     figures.Has(key) ? Figures::Number(figures.Get(key)).c_str() : "-");
      }
      if (ratios.Has(key)) std::fprintf(to, "%14.2f", ratios.Get(key));
      std::fprintf(to, "\n");
    }
  }
};

}  // namespace bench
